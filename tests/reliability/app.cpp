#include "app.h"

#include "prnrelay_client.h"

namespace prn::test {

namespace {
const WCHAR* kClass = WSTR("prnt-reliability-app");
constexpr UINT kMarker = WM_APP + 9;
constexpr UINT kQuit = WM_APP + 10;

Bytes block_bytes(HGLOBAL block) {
  Bytes out;
  SIZE_T n = ::GlobalSize(block);
  auto* p = static_cast<uint8_t*>(::GlobalLock(block));
  if (!p) return out;
  out.assign(p, p + n);
  ::GlobalUnlock(block);
  return out;
}
}  // namespace

DWORD u32_at(const Bytes& b, size_t at) {
  DWORD v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) v |= DWORD(b[at + i]) << (8 * i);
  return v;
}

void put_u32(Bytes& b, size_t at, DWORD v) {
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

AppWindow::AppWindow() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);
  });
  thread_ = std::thread([this] {
    HWND w = ::CreateWindowExW(0, kClass, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (w) ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard lock(mutex_);
      hwnd_ = w;
      ready_ = true;
    }
    changed_.notify_all();
    if (!w) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
}

AppWindow::~AppWindow() {
  if (hwnd_) ::PostMessageW(hwnd_, kQuit, 0, 0);
  thread_.join();
}

void AppWindow::respond_with(Responder r) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(r);
}

void AppWindow::observe(Observer o) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(o);
}

LRESULT CALLBACK AppWindow::procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<AppWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(w, m, wp, lp);
  switch (m) {
    case kAppMessage:
      self->handle(wp, lp);
      return 0;
    case kMarker: {
      std::lock_guard lock(self->mutex_);
      self->markers_++;
      self->changed_.notify_all();
      return 0;
    }
    case kQuit:
      ::DestroyWindow(w);
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(w, m, wp, lp);
}

void AppWindow::handle(WPARAM wp, LPARAM lp) {
  Delivery d;
  d.sent = ::InSendMessage() != FALSE;
  d.lparam = lp;
  auto record = reinterpret_cast<HGLOBAL>(wp);
  d.record = block_bytes(record);
  Responder responder;
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
    observer = observer_;
  }
  DWORD kind = u32_at(d.record);
  if (kind == 7 && lp) {
    auto* reply = reinterpret_cast<uint8_t*>(lp);
    d.request.assign(reply, reply + kRecordBytes);
    if (responder) responder(d.record, reply);
  }
  if (kind == 8 && lp) {
    d.bulk = block_bytes(reinterpret_cast<HGLOBAL>(lp));
    os::GlobalFree(reinterpret_cast<HGLOBAL>(lp));
  }
  os::GlobalFree(record);  // every block handed over is the application's
  if (observer) return observer(std::move(d));
  std::lock_guard lock(mutex_);
  got_.push_back(std::move(d));
}

void AppWindow::drain() {
  std::unique_lock lock(mutex_);
  unsigned want = markers_ + 1;
  ::PostMessageW(hwnd_, kMarker, 0, 0);
  changed_.wait(lock, [&] { return markers_ >= want; });
}

std::vector<Delivery> AppWindow::take() {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  out.swap(got_);
  return out;
}

HANDLE open_client(const wstring& pipe, const std::function<bool()>& gone, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Short busy waits, so that a relay that has ended is noticed.
    prnrelay_pipe h = nullptr;
    uint32_t error = prnrelay_open(pipe.c_str(), 200, &h);
    if (!error) return h;
    if ((gone && gone()) || std::chrono::steady_clock::now() > end) return INVALID_HANDLE_VALUE;
    if (error != ERROR_SEM_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool write_all(HANDLE pipe, const Bytes& bytes) {
  return prnrelay_write_message(pipe, bytes.data(), static_cast<uint32_t>(bytes.size())) == ERROR_SUCCESS;
}

bool read_one(HANDLE pipe, Bytes* out, DWORD capacity) {
  out->assign(capacity, 0);
  DWORD got = 0;
  BOOL ok = ::ReadFile(pipe, out->data(), capacity, &got, nullptr);
  out->resize(got);
  return ok != FALSE;
}

bool pipe_ready(const wstring& pipe, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (::WaitNamedPipeW(pipe.c_str(), 200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace prn::test
