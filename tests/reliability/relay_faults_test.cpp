// The relay with each of its platform calls failing in turn, over each kind
// of record (relay_faults.h) and over starting and stopping.
#include "relay_faults.h"

namespace prn::test {
namespace {

using namespace std::chrono_literals;

TEST_F(RelayFaults, EachRecordKindDeliversWhollyOrNotAtAllAndLeaksNothing) {
  sweep_records(faults::Win32Calls{relay_error}, "relay records");
}

TEST_F(RelayFaults, StartingAndStoppingEndWithNothingRunningAndNothingLeft) {
  int started = -1;
  auto run = [&] {
    started = WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kAppMessage);
    if (started == 1) {
      // Stop only once the pipe is there (or the listener gave up on it).
      EXPECT_TRUE(eventually([&] { return ::WaitNamedPipeW(pipe_.c_str(), 50) || relay_gone(); }));
      EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    }
  };
  auto check = [&](bool faulted) {
    if (!faulted) { EXPECT_EQ(started, 1); }
    if (started != 1) {
      EXPECT_EQ(started, 0);
      EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr) << "a refused start leaves no relay behind";
    }
    stop_relay();
  };
  faults::Tally tally;
  tally.sites = faults::sweep("start and stop", [] {}, run, check, relay_error);
  tally.operations = 1;
  faults::report("relay start and stop", tally);
}

}  // namespace
}  // namespace prn::test

namespace prn::test {
namespace {

// A listener thread that cannot be resumed used to stay suspended for good,
// holding its context while the run flag said a relay was running.
TEST_F(RelayFaults, AListenerThatCannotBeResumedIsTakenBack) {
  os::seam::arm(1, ERROR_INVALID_HANDLE, os::Call::ResumeThread);
  EXPECT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kAppMessage), 0);
  os::seam::disarm();
  EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  EXPECT_EQ(SetListeningPriority(0), 0);
  EXPECT_TRUE(eventually([&] { return OpenResources::now() == base_; }));
  start_relay();  // and a new relay can start
}

}  // namespace
}  // namespace prn::test
