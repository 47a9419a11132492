#include "fixture.h"

#include "prnrelay.h"
#include "relay/relay.h"

#include <thread>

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
  window_ = std::make_unique<AppWindow>();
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
