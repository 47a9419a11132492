// The relay with each of its platform calls failing in turn, over each kind
// of record and over starting and stopping: the window gets the record
// exactly as written or nothing, a kind 7 client gets the window's answer
// or a failed read, a relay that cannot go on ends, and every handle, block
// and context comes back.
#include "app.h"
#include "faults.h"
#include "prnrelay.h"
#include "relay/relay.h"

namespace prn::test {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kAnswerAt = 100;
constexpr DWORD kAnswer = 0xA1B2C3D4;

Bytes record_of(DWORD kind, size_t n) { return make_record(kind, n, static_cast<uint8_t>(kind * 13)); }

// The errors the relay meets for real: for the sends, a window that is gone
// (1400). Any other failed send (a time-out, or Wine's 5, which a window
// thread that ended inside the procedure gives too) leaves the blocks to the
// application, which the harness cannot tell from a leak. The rows' own
// errors for the rest.
DWORD relay_error(os::Call c) {
  if (c == os::Call::SendMessageTimeoutW || c == os::Call::SendMessageW) return ERROR_INVALID_WINDOW_HANDLE;
  return 0;
}

class RelayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = OpenResources::now();
    window_ = std::make_unique<AppWindow>();
    ASSERT_NE(window_->hwnd(), nullptr);
    window_->respond_with([](const Bytes&, uint8_t* reply) {
      Bytes answer(4);
      put_u32(answer, 0, kAnswer);
      for (int i = 0; i < 4; i++) reply[kAnswerAt + i] = answer[i];
    });
    pipe_ = unique_pipe_name("faults");
  }
  void TearDown() override {
    os::seam::disarm();
    stop_relay();
    window_.reset();
    EXPECT_EQ(OpenResources::now(), base_);
  }

  // The listener has released its context: the relay has ended.
  bool relay_gone() const { return OpenResources::now().heap_blocks == base_.heap_blocks; }

  void start_relay() {
    const long accepts = os::seam::calls_seen(os::Call::ConnectNamedPipe);
    ASSERT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kAppMessage), 1);
    ASSERT_TRUE(pipe_ready(pipe_));
    // A client can see the pipe before CreateNamedPipeW has returned to the
    // listener and the seam has counted the instance; once the listener asks
    // for its first client, the idle relay holds all it will hold.
    ASSERT_TRUE(eventually([&] { return os::seam::calls_seen(os::Call::ConnectNamedPipe) > accepts; }));
    idle_ = OpenResources::now();  // thread handle, pipe instance, context
  }
  void stop_relay() {
    EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    // A stop whose own connection failed leaves the listener waiting for a
    // client; one more client lets it find that it was stopped.
    if (!relay_gone()) {
      connect_client(pipe_, std::chrono::seconds(30), [&] { return relay_gone(); });
    }
    EXPECT_TRUE(eventually([&] { return OpenResources::now() == base_; }))
        << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(base_);
    EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  }

  OpenResources base_{}, idle_{};
  std::unique_ptr<AppWindow> window_;
  wstring pipe_;
};

struct Scenario {
  const char* what;
  std::vector<Bytes> messages;
  bool delivers;
};

TEST_F(RelayFaults, EachRecordKindDeliversWhollyOrNotAtAllAndLeaksNothing) {
  Bytes bulk = pattern(3000, 99);
  std::vector<Scenario> scenarios = {
      {"posted kind 1", {record_of(1, 30)}, true},
      {"end of document", {record_of(4, 200)}, true},
      {"request", {record_of(7, 40), pattern(10, 5)}, true},
      {"bulk", {record_of(8, 20), record_of(3000, 4), Bytes(bulk.begin(), bulk.begin() + 1000),
                Bytes(bulk.begin() + 1000, bulk.end())}, true},
      {"no such kind", {record_of(9, 16)}, false},
  };
  // Whoever waits for the end of a document; the relay only opens the event.
  HANDLE end_doc = ::CreateEventW(nullptr, TRUE, FALSE, WSTR("Quorvane_EndDoc"));
  ASSERT_NE(end_doc, nullptr);
  start_relay();

  faults::Tally tally;
  for (const Scenario& s : scenarios) {
    const DWORD kind = u32_at(s.messages[0]);
    Bytes reply;
    bool replied = false;
    auto run = [&] {
      replied = false;
      if (client_pipe client = connect_client(pipe_, std::chrono::seconds(30), [&] { return relay_gone(); })) {
        for (const Bytes& m : s.messages) write_message(client.get(), m);
        if (kind == 7) {
          ReadResult r = read_message(client.get());
          replied = !r.error;
          reply = std::move(r.bytes);
        }
      }
      // The listener asks for the next client once this one is done with.
      EXPECT_TRUE(eventually([&] { return os::seam::calls_seen(os::Call::ConnectNamedPipe) > 0 || relay_gone(); }));
    };
    auto check = [&](bool faulted) {
      window_->drain();
      std::vector<Delivery> got = window_->take();
      ASSERT_LE(got.size(), 1u);
      if (!faulted) { EXPECT_EQ(got.size(), s.delivers ? 1u : 0u); }
      if (!got.empty()) {
        const Delivery& d = got[0];
        EXPECT_TRUE(s.delivers);
        EXPECT_EQ(d.record, s.messages[0]);
        EXPECT_EQ(d.sent, kind == 7 || kind == 8);
        if (kind == 7) {
          Bytes request(kRecordBytes, 0);
          std::copy(s.messages[1].begin(), s.messages[1].end(), request.begin());
          // A failed read of the request still asks the window, with nothing in the buffer.
          EXPECT_TRUE(d.request == request || d.request == Bytes(kRecordBytes, 0));
        }
        if (kind == 8) { EXPECT_EQ(d.bulk, bulk); }
      }
      if (kind == 7) {
        if (!faulted) { EXPECT_TRUE(replied); }
        if (replied) {
          ASSERT_EQ(got.size(), 1u) << "a reply only comes from the window";
          Bytes answer = got[0].request;
          put_u32(answer, kAnswerAt, kAnswer);
          EXPECT_EQ(reply, answer);
        }
      }
      if (relay_gone()) {
        EXPECT_TRUE(faulted) << "only a fault ends the relay";
        stop_relay();
        start_relay();
      }
      EXPECT_TRUE(eventually([&] { return OpenResources::now() == idle_; }))
          << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(idle_);
    };
    tally.sites += faults::sweep(s.what, [] {}, run, check, relay_error);
    tally.operations++;
    if (HasFatalFailure()) break;
  }
  ::CloseHandle(end_doc);
  faults::report("relay records", tally);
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
