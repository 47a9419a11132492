#include "fixture.h"

#include "prnrelay.h"
#include "relay/relay.h"

#include <mutex>

namespace prn::test {

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

Bytes make_record(DWORD kind, size_t size, uint8_t seed) {
  Bytes b = pattern(size, seed);
  for (size_t i = 0; i < 4 && i < size; i++) b[i] = static_cast<uint8_t>(kind >> (8 * i));
  return b;
}

DWORD kind_of(const Bytes& record) {
  if (record.size() < 4) return 0xFFFFFFFF;
  return record[0] | record[1] << 8 | record[2] << 16 | static_cast<DWORD>(record[3]) << 24;
}

// ---- TestWindow -------------------------------------------------------------------
namespace {
const WCHAR* kClassName = WSTR("prnt-relay-window");
constexpr UINT kQuit = WM_APP + 1;

Bytes block_bytes(HGLOBAL block) {
  Bytes out;
  SIZE_T size = os::GlobalSize(block);
  void* data = os::GlobalLock(block);
  if (!data) return out;
  out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  os::GlobalUnlock(block);
  return out;
}
}  // namespace

TestWindow::TestWindow(UINT message) : message_(message) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
  });
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
}

TestWindow::~TestWindow() {
  // To the thread rather than the window, which a test may have destroyed.
  if (hwnd_) PostThreadMessageW(thread_id_, kQuit, 0, 0);
  thread_.join();
}

void TestWindow::run() {
  HWND hwnd = CreateWindowExW(0, kClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lock(mutex_);
    hwnd_ = hwnd;
    thread_id_ = GetCurrentThreadId();
    create_error_ = hwnd ? 0 : GetLastError();
    ready_ = true;
  }
  changed_.notify_all();
  if (!hwnd) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!msg.hwnd && msg.message == kQuit) break;
    DispatchMessageW(&msg);
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
}

LRESULT CALLBACK TestWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message >= WM_APP + 8 && message <= WM_APP + 16) {
    MarkerHook hook;
    {
      std::lock_guard lock(self->mutex_);
      hook = self->marker_hook_;
    }
    if (hook) hook(hwnd, message);
  }
  if (self && (message == self->message_ || (message >= WM_APP + 8 && message <= WM_APP + 16))) {
    self->record(message, wparam, lparam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void TestWindow::record(UINT message, WPARAM wparam, LPARAM lparam) {
  Delivery d;
  d.message = message;
  d.sent = InSendMessage() != FALSE;
  d.lparam = lparam;
  if (message == message_) {
    auto record = reinterpret_cast<HGLOBAL>(wparam);
    d.record = block_bytes(record);
    if (d.kind() == 7 && lparam) {
      auto* reply = reinterpret_cast<uint8_t*>(lparam);
      d.request.assign(reply, reply + kRecordSize);
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        responder = responder_;
      }
      if (responder) responder(reply, kRecordSize);
    }
    if (d.kind() == 8 && lparam) {
      auto bulk = reinterpret_cast<HGLOBAL>(lparam);
      d.bulk = block_bytes(bulk);
      os::GlobalFree(bulk);
    }
    os::GlobalFree(record);  // every block the relay hands over is ours now
  }
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(d));
  }
  changed_.notify_all();
}

void TestWindow::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void TestWindow::on_marker(MarkerHook hook) {
  std::lock_guard lock(mutex_);
  marker_hook_ = std::move(hook);
}

bool TestWindow::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
}

std::vector<Delivery> TestWindow::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

void TestWindow::post_marker(UINT message) { PostMessageW(hwnd_, message, 0, 0); }

// ---- Driver side ------------------------------------------------------------------
client_pipe connect_client(const wstring& pipe_name, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    prnrelay_pipe pipe = nullptr;
    // Short busy waits; between relays (not created yet, or an instance
    // on its way out) the open fails otherwise, and is tried again.
    DWORD error = prnrelay_open(pipe_name.c_str(), 1000, &pipe);
    if (!error || std::chrono::steady_clock::now() > end) return client_pipe(pipe);
    if (error != ERROR_SEM_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool write_message(HANDLE pipe, const Bytes& bytes) {
  return prnrelay_write_message(pipe, bytes.data(), static_cast<uint32_t>(bytes.size())) == ERROR_SUCCESS;
}

ReadResult read_message(HANDLE pipe, size_t capacity) {
  ReadResult r;
  r.bytes.resize(capacity);
  DWORD got = 0;
  if (!os::ReadFile(pipe, r.bytes.data(), static_cast<DWORD>(capacity), &got, nullptr)) r.error = os::GetLastError();
  r.bytes.resize(got);
  return r;
}

bool send_messages(const wstring& pipe_name, const std::vector<Bytes>& messages) {
  client_pipe pipe = connect_client(pipe_name);
  if (!pipe) return false;
  for (const auto& m : messages)
    if (!write_message(pipe.get(), m)) return false;
  return true;
}

// ---- RelayTest -------------------------------------------------------------------
void RelayTest::SetUp() {
  before_ = OpenResources::now();
  kept_before_ = relay::kept_replies();
  window_ = std::make_unique<TestWindow>();
  if (!window_->hwnd() && window_->create_error() == ERROR_CALL_NOT_IMPLEMENTED)
    GTEST_SKIP() << "the platform layer has no windows yet";
  ASSERT_NE(window_->hwnd(), nullptr) << window_->create_error();
  pipe_ = unique_pipe_name("relay");
}

void RelayTest::start() {
  ASSERT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kRelayMessage), 1);
  running_ = true;
}

void RelayTest::stop() {
  EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
  running_ = false;
}

void RelayTest::expect_nothing_left() {
  OpenResources expected = before_;
  expected.heap_blocks += kept_expected_;
  // The listener ends on its own thread after the stop; give it time.
  EXPECT_TRUE(eventually([&] { return OpenResources::now() == expected; }))
      << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(expected);
  EXPECT_EQ(relay::kept_replies() - kept_before_, kept_expected_) << "reply buffers kept after late requests";
}

void RelayTest::TearDown() {
  if (running_) stop();
  window_.reset();
  expect_nothing_left();
  EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  os::seam::disarm();
}

}  // namespace prn::test
