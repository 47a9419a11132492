// Windows with a procedure made of lambdas, and threads that own one and run
// its message loop: what the window and message tests are built from.
#pragma once

#include "support/support.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace prn::test {

// The messages a window saw from its creation to its end, in order.
constexpr UINT kLifecycle[] = {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY};

struct Proc {
  // Called for messages from WM_USER up; its result is the procedure's.
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> on_user;
  BOOL nccreate_result = TRUE;
  LRESULT create_result = 0;
  bool quit_on_destroy = false;
  LPVOID create_param = nullptr;  // seen in WM_CREATE

  std::vector<UINT> lifecycle() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<UINT> seen;
};

// A class description with the given name, procedure and extra window bytes.
WNDCLASSEXW class_info(LPCWSTR name, WNDPROC proc = DefWindowProcW, int extra_bytes = 0);

// A window class of its own for each test, whose procedure forwards to the
// Proc passed as the creation parameter.
class TestClass {
 public:
  TestClass();
  ~TestClass();
  LPCWSTR name() const { return name_.c_str(); }
  ATOM atom() const { return atom_; }
  HWND create(Proc* proc, HWND parent = HWND_MESSAGE) const;

 private:
  wstring name_;
  ATOM atom_ = 0;
};

// A thread that creates a message-only window and runs its message loop
// until WM_QUIT. stop() closes the window and joins.
class WindowThread {
 public:
  explicit WindowThread(const TestClass& cls, Proc* proc);
  ~WindowThread() { stop(); }
  HWND hwnd() const { return hwnd_; }
  DWORD thread_id() const { return thread_id_; }
  std::thread::id id() const { return id_; }
  void stop();

 private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread::id id_;
};

// Runs a test body on a thread of its own, so that it starts with an empty
// message queue and leaves nothing behind for the next test.
void on_fresh_thread(const std::function<void()>& body);

// True while a sent message waits for the calling thread (not yet handled).
bool send_pending();
// Waits (in a procedure, say) until a message sent to this thread is pending.
bool wait_for_pending_send();

}  // namespace prn::test
