// The relay tests' base: both sides of a relay (support/harness/) and a
// check that every test leaves nothing open.
#pragma once

#include "support/harness/app_window.h"
#include "support/harness/driver.h"
#include "support/support.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace prn::test {

constexpr UINT kRelayMessage = AppWindow::kMessage;
using protocol::kRecordSize;

// True once a thread of this process sleeps in WaitNamedPipeW on the pipe,
// that is, has found it busy (per leg: only our own layer can tell).
bool a_client_waits(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(30));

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
