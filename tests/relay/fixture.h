// The two sides of a relay in a test: the application's window
// (support/harness/app_window.h) and a driver-side client.
#pragma once

#include "handle.h"
#include "prnrelay_client.h"
#include "support/harness/app_window.h"
#include "support/support.h"

#include <cstdint>
#include <vector>

namespace prn::test {

constexpr UINT kRelayMessage = AppWindow::kMessage;
using protocol::kRecordSize;

// A record of the given kind and total size; the payload is a pattern that
// tells records apart.
Bytes make_record(DWORD kind, size_t size, uint8_t seed = 1);
Bytes pattern(size_t size, uint8_t seed);

// ---- Driver side: the client library -------------------------------------------
namespace detail {
struct client_pipe_traits {
  using type = prnrelay_pipe;
  static type invalid() { return nullptr; }
  static void close(type p) { prnrelay_close(p); }
};
}  // namespace detail
using client_pipe = unique_any<detail::client_pipe_traits>;

// Opens the relay's pipe as a client, waiting while it is busy or not created
// yet. Invalid when the time-out passes.
client_pipe connect_client(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
bool write_message(HANDLE pipe, const Bytes& bytes);
// One read of up to `capacity` bytes; the error is 0 on success.
struct ReadResult {
  Bytes bytes;
  DWORD error = 0;
};
ReadResult read_message(HANDLE pipe, size_t capacity = kRecordSize + 1);
// Connects, writes the messages, closes: one record on a connection of its own.
bool send_messages(const wstring& pipe_name, const std::vector<Bytes>& messages);

// ---- The test base: every test must leave nothing open ------------------------
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the relay on a fresh pipe name for the fixture's window.
  void start();
  void stop();
  // The resources the test started with are all back, but for the reply
  // buffers of late requests that the test expects the relay to keep.
  void expect_nothing_left();
  void expect_kept_replies(long n) { kept_expected_ = n; }

  OpenResources before_{};
  long kept_before_ = 0;
  long kept_expected_ = 0;
  wstring pipe_;
  std::unique_ptr<AppWindow> window_;
  bool running_ = false;
};

}  // namespace prn::test
