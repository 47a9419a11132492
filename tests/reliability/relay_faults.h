// The relay under a fault seam, shared by the sweeps of the Win32 calls
// (relay_faults_test) and of the POSIX layer's own system calls
// (posix/syscall_faults_test): the window gets the record exactly as written
// or nothing, a kind 7 client gets the window's answer or a failed read, a
// relay that cannot go on ends, and every handle, block and context comes
// back.
#pragma once

#include "app.h"
#include "faults.h"
#include "prnrelay.h"
#include "relay/relay.h"

namespace prn::test {

inline constexpr DWORD kAnswerAt = 100;
inline constexpr DWORD kAnswer = 0xA1B2C3D4;

inline Bytes record_of(DWORD kind, size_t n) { return make_record(kind, n, static_cast<uint8_t>(kind * 13)); }

// The errors the relay meets for real: for the sends, a window that is gone
// (1400). Any other failed send (a time-out, or Wine's 5, which a window
// thread that ended inside the procedure gives too) leaves the blocks to the
// application, which the harness cannot tell from a leak. The rows' own
// errors for the rest.
inline DWORD relay_error(os::Call c) {
  if (c == os::Call::SendMessageTimeoutW || c == os::Call::SendMessageW) return ERROR_INVALID_WINDOW_HANDLE;
  return 0;
}

class RelayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = OpenResources::now();
    kept_base_ = relay::kept_replies();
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
    EXPECT_EQ(OpenResources::now(), with_kept(base_, kept_base_));
  }

  // A request whose send no hooks could follow (a fault hit the calls that
  // install them) keeps its reply buffer for good, since the procedure may
  // still touch it; those buffers are the relay's by design, not a leak.
  OpenResources with_kept(OpenResources r, long kept_then) const {
    r.heap_blocks += relay::kept_replies() - kept_then;
    return r;
  }

  // The listener has released its context: the relay has ended.
  bool relay_gone() const { return OpenResources::now().heap_blocks == with_kept(base_, kept_base_).heap_blocks; }

  void start_relay() {
    const long accepts = os::seam::calls_seen(os::Call::ConnectNamedPipe);
    ASSERT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kAppMessage), 1);
    ASSERT_TRUE(pipe_ready(pipe_));
    // A client can see the pipe before CreateNamedPipeW has returned to the
    // listener and the seam has counted the instance; once the listener asks
    // for its first client, the idle relay holds all it will hold.
    ASSERT_TRUE(eventually([&] { return os::seam::calls_seen(os::Call::ConnectNamedPipe) > accepts; }));
    idle_ = OpenResources::now();  // thread handle, pipe instance, context
    kept_idle_ = relay::kept_replies();
  }
  template <typename Seam>
  void sweep_records(const Seam& seam, const char* report);

  void stop_relay() {
    EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    // A stop whose own connection failed leaves the listener waiting for a
    // client; one more client lets it find that it was stopped.
    if (!relay_gone()) {
      connect_client(pipe_, std::chrono::seconds(30), [&] { return relay_gone(); });
    }
    EXPECT_TRUE(eventually([&] { return OpenResources::now() == with_kept(base_, kept_base_); }))
        << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(with_kept(base_, kept_base_));
    EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  }

  OpenResources base_{}, idle_{};
  long kept_base_ = 0, kept_idle_ = 0;
  std::unique_ptr<AppWindow> window_;
  wstring pipe_;
};

struct Scenario {
  const char* what;
  std::vector<Bytes> messages;
  bool delivers;
};

// Every record kind, with each call the seam offers failing in turn.
template <typename Seam>
void RelayFaults::sweep_records(const Seam& seam, const char* report) {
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
  long extra = seam.resources();
  bool faulted_since_start = false;

  faults::Tally tally;
  for (const Scenario& s : scenarios) {
    const DWORD kind = u32_at(s.messages[0]);
    Bytes reply;
    bool replied = false;
    auto run = [&] {
      replied = false;
      client_pipe client = connect_client(pipe_, std::chrono::seconds(30), [&] { return relay_gone(); });
      if (client) {
        bool written = true;
        for (const Bytes& m : s.messages) written = written && write_message(client.get(), m);
        // A client whose request did not go out waits for no answer (nor
        // would the relay, which waits for the request, ever give one).
        if (kind == 7 && written) {
          ReadResult r = read_message(client.get());
          replied = !r.error;
          reply = std::move(r.bytes);
        }
      }
      // The listener asks for the next client once this one is done with;
      // a client whose connection failed on its way in (the fault hit the
      // client's side, or the hello) was never the listener's.
      client = client_pipe();
      const bool back = eventually([&] { return os::seam::calls_seen(os::Call::ConnectNamedPipe) > 0 || relay_gone(); },
                                   std::chrono::seconds(Seam::kFaultsInClients ? 5 : 20));
      if (!(Seam::kFaultsInClients && seam.fired())) { EXPECT_TRUE(back); }
    };
    auto check = [&](bool faulted) {
      window_->drain();
      std::vector<Delivery> got = window_->take();
      ASSERT_LE(got.size(), 1u);
      // A fault inside the listener's wait for the next client can end the
      // relay after its own run was judged: the next run finds it gone.
      faulted_since_start = faulted_since_start || faulted;
      const bool gone = relay_gone();
      if (gone && Seam::kFaultsInClients && faulted_since_start) faulted = true;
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
      if (gone) {
        EXPECT_TRUE(faulted) << "only a fault ends the relay";
        stop_relay();
        start_relay();
        faulted_since_start = false;
      }
      EXPECT_TRUE(eventually([&] { return OpenResources::now() == with_kept(idle_, kept_idle_); }))
          << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(with_kept(idle_, kept_idle_));
      // What the layer keeps for later connections (pages, say) settles
      // after runs without a fault; a faulted run must not add to it.
      if (!faulted) extra = std::max(extra, seam.resources());
      EXPECT_TRUE(eventually([&] { return seam.resources() <= extra; })) << seam.resources() << " vs " << extra;
    };
    tally.runs += faults::sweep_calls(s.what, [] {}, run, check, seam, &tally.sites);
    tally.operations++;
    if (HasFatalFailure()) break;
  }
  ::CloseHandle(end_doc);
  faults::report(report, tally);
}

}  // namespace prn::test
