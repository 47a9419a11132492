// The relay tests' base: both sides of a relay (support/harness/) and a
// check that every test leaves nothing open.
#pragma once

#include "support/harness/app_window.h"
#include "support/harness/driver.h"
#include "support/support.h"

#include <cstdint>
#include <vector>

namespace prn::test {

constexpr UINT kRelayMessage = AppWindow::kMessage;
using protocol::kRecordSize;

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
