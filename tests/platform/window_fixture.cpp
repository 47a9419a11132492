/*
 * Routes the messages of test windows to a caller-owned Proc, on the calling thread or on a thread
 * with its own loop. The creation parameter carries the Proc pointer into the window's user data,
 * where the shared procedure looks it up for each message. The Proc must therefore outlive its
 * window, and the windows must be gone before their TestClass, since a class with windows cannot
 * be unregistered.
 */
#include "window_fixture.h"

#include <algorithm>

namespace prn::test {
namespace {

LRESULT CALLBACK forward_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* proc = reinterpret_cast<Proc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!proc) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (std::find(std::begin(kLifecycle), std::end(kLifecycle), message) != std::end(kLifecycle)) {
    // Held only for the push, so another thread can call lifecycle() while a handler runs.
    std::lock_guard lock(proc->mutex);
    proc->seen.push_back(message);
  }
  switch (message) {
    case WM_NCCREATE:
      return proc->nccreate_result;
    case WM_CREATE:
      proc->create_param = reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams;
      return proc->create_result;
    case WM_DESTROY:
      if (proc->quit_on_destroy) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  if (message >= WM_USER && proc->on_user) return proc->on_user(hwnd, message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

WNDCLASSEXW class_info(LPCWSTR name, WNDPROC proc, int extra_bytes) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  wc.cbWndExtra = extra_bytes;
  return wc;
}

TestClass::TestClass() : name_(unique_name("prnt-class")) {
  WNDCLASSEXW wc = class_info(name_.c_str(), forward_proc);
  SetLastError(0);  // a failure reports its own error, not one left over
  atom_ = RegisterClassExW(&wc);
  EXPECT_NE(atom_, 0) << "class " << U8(name_) << ", error " << GetLastError();
}

TestClass::~TestClass() { UnregisterClassW(name_.c_str(), nullptr); }

HWND TestClass::create(Proc* proc, HWND parent) const {
  return CreateWindowExW(0, name_.c_str(), nullptr, 0, 0, 0, 0, 0, parent, nullptr, nullptr, proc);
}

WindowThread::WindowThread(const TestClass& cls, Proc* proc) {
  std::promise<void> ready;
  proc->quit_on_destroy = true;
  thread_ = std::thread([&, proc] {
    hwnd_ = cls.create(proc);
    thread_id_ = GetCurrentThreadId();
    id_ = std::this_thread::get_id();
    // Signalled even when creation failed, or the constructor would wait forever.
    ready.set_value();
    if (!hwnd_) return;
    MSG msg;
    // Ends on 0 (WM_QUIT) and on -1 (an error).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  ready.get_future().wait();
  EXPECT_NE(hwnd_, nullptr);
}

void WindowThread::stop() {
  if (!thread_.joinable()) return;
  // DefWindowProcW answers WM_CLOSE by destroying the window on its own thread; WM_DESTROY then
  // posts the quit that lets the join return.
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);  // fails harmlessly if the window is gone
  thread_.join();
}

void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// The high word tells what is queued now, the low word only what is new since the last call, so
// polling needs the high one.
bool send_pending() { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }

bool wait_for_pending_send() { return eventually(send_pending); }

}  // namespace prn::test
