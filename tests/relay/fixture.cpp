#include "fixture.h"

#include "prnrelay.h"
#include "relay/relay.h"

namespace prn::test {

using namespace std::chrono_literals;

// ---- RelayTest -------------------------------------------------------------------
void RelayTest::SetUp() {
  before_ = OpenResources::now();
  kept_before_ = relay::kept_replies();
  window_ = std::make_unique<AppWindow>();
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
  expected.global_blocks += kept_blocks_;
  // The listener ends on its own thread after the stop, and a late window
  // procedure's reply buffer goes once it has returned; give them time.
  EXPECT_TRUE(eventually([&] {
    return OpenResources::now() == expected && relay::kept_replies() - kept_before_ == kept_expected_;
  }, 30s)) << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(expected);
  EXPECT_EQ(relay::kept_replies() - kept_before_, kept_expected_) << "reply buffers kept for window procedures";
}

void RelayTest::TearDown() {
  // Also reached when SetUp skips or fails, or the test stopped the relay itself; running_ is
  // false then.
  if (running_) stop();
  window_.reset();
  expect_nothing_left();
  EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  // A failed ASSERT leaves a test before its own disarm; an armed failure would hit the next test.
  os::seam::disarm();
}

}  // namespace prn::test
