/*
 * Runs a message loop on a thread of its own and turns what reaches the window into Delivery
 * records. The constructor waits until that thread has reported success or failure; after that the
 * window procedure sorts messages into relay deliveries, markers and the drain signal. Deliveries
 * and markers go through keep(), which hands them to the observer or appends them to the list that
 * wait_for(), deliveries() and take() read. The mutex guards the list, the callbacks and the drain
 * count, and the condition variable wakes the waiting test thread.
 */
#include "support/harness/app_window.h"

#include "relay/protocol.h"

namespace prn::test {

namespace {
const WCHAR* kClassName = WSTR("prnt-app-window");
constexpr UINT kQuit = WM_APP + 1;      // to the thread: the window may be gone
constexpr UINT kDrained = WM_APP + 17;  // outside the markers: never kept

// Copies the whole block, which GlobalAlloc may have made larger than was asked for; a block that
// cannot be locked gives empty bytes.
Bytes block_bytes(HGLOBAL block) {
  Bytes out;
  const SIZE_T size = ::GlobalSize(block);
  auto* data = static_cast<uint8_t*>(::GlobalLock(block));
  if (!data) return out;
  out.assign(data, data + size);
  ::GlobalUnlock(block);
  return out;
}

bool is_marker(UINT message) { return message >= AppWindow::kFirstMarker && message <= AppWindow::kLastMarker; }
}  // namespace

AppWindow::AppWindow(UINT message) : message_(message) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);
  });
  // The thread starts last, once the class is registered, and the wait below lets hwnd() and
  // create_error() be read without the lock afterwards.
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
}

AppWindow::~AppWindow() {
  // Without a window run() has already returned, so there is no loop to stop and the join alone is
  // enough.
  if (hwnd_) ::PostThreadMessageW(thread_id_, kQuit, 0, 0);
  thread_.join();
}

void AppWindow::run() {
  HWND hwnd = ::CreateWindowExW(0, kClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  // Messages sent during creation arrive before this pointer is set; the procedure finds null and
  // leaves them to DefWindowProcW.
  if (hwnd) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lock(mutex_);
    hwnd_ = hwnd;
    thread_id_ = ::GetCurrentThreadId();
    create_error_ = hwnd ? 0 : ::GetLastError();
    ready_ = true;
  }
  changed_.notify_all();
  if (!hwnd) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A thread message has no window, so DispatchMessageW would not bring it to the procedure; it
    // has to be caught here.
    if (!msg.hwnd && msg.message == kQuit) break;
    ::DispatchMessageW(&msg);
  }
  // A marker hook may have destroyed the window already.
  if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
}

LRESULT CALLBACK AppWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<AppWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == self->message_) {
    self->take_delivery(wparam, lparam);
    return 0;
  }
  if (is_marker(message)) {
    MarkerHook hook;
    {
      // The hook is copied under the lock and called outside it, because it may pump messages that
      // enter this procedure again, and std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(self->mutex_);
      hook = self->marker_hook_;
    }
    if (hook) hook(hwnd, message);
    Delivery d;
    d.message = message;
    d.sent = ::InSendMessage() != FALSE;
    d.lparam = lparam;
    self->keep(std::move(d));
    return 0;
  }
  if (message == kDrained) {
    {
      std::lock_guard lock(self->mutex_);
      self->drained_++;
    }
    self->changed_.notify_all();
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void AppWindow::take_delivery(WPARAM wparam, LPARAM lparam) {
  Delivery d;
  d.message = message_;
  d.sent = ::InSendMessage() != FALSE;
  d.lparam = lparam;
  auto record = reinterpret_cast<HGLOBAL>(wparam);
  d.record = block_bytes(record);
  if (d.kind() == PRNRELAY_KIND_REQUEST && lparam) {
    auto* reply = reinterpret_cast<uint8_t*>(lparam);
    // Copied before the responder runs, since the answer overwrites the same buffer.
    d.request.assign(reply, reply + protocol::kReplySize);
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      responder = responder_;
    }
    if (responder) responder(d.record, reply);
  }
  if (d.kind() == PRNRELAY_KIND_BULK && lparam) {
    auto bulk = reinterpret_cast<HGLOBAL>(lparam);
    d.bulk = block_bytes(bulk);
    os::GlobalFree(bulk);
  }
  os::GlobalFree(record);  // every block the relay hands over is the application's
  // Kept last, so a test woken by wait_for() knows that the answer is written and the blocks are
  // freed.
  keep(std::move(d));
}

void AppWindow::keep(Delivery&& d) {
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  // An observed delivery is not added to the list, so wait_for() does not count it.
  if (observer) return observer(std::move(d));
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(d));
  }
  changed_.notify_all();
}

void AppWindow::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void AppWindow::on_marker(MarkerHook hook) {
  std::lock_guard lock(mutex_);
  marker_hook_ = std::move(hook);
}

void AppWindow::observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

bool AppWindow::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
}

std::vector<Delivery> AppWindow::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<Delivery> AppWindow::take() {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  out.swap(deliveries_);
  return out;
}

void AppWindow::post_marker(UINT marker) { ::PostMessageW(hwnd_, marker, 0, 0); }

bool AppWindow::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Posted messages are handled in order, so once the count reaches this number everything posted
  // earlier is done. Holding the lock while posting keeps the window from counting before the wait
  // begins.
  const unsigned want = drained_ + 1;
  if (!::PostMessageW(hwnd_, kDrained, 0, 0)) return false;
  return changed_.wait_for(lock, timeout, [&] { return drained_ >= want; });
}

}  // namespace prn::test
