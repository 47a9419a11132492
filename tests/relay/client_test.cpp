// The driver-side client library against a real relay and window.
#include "fixture.h"
#include "prnrelay_client.h"

#include <future>
#include <thread>

namespace prn::test {
namespace {

constexpr DWORD kCancelled = 1223;  // ERROR_CANCELLED

class Client : public RelayTest {
 protected:
  // Opens the fixture's pipe, which the listener creates just after the
  // start; fails the test when it cannot.
  prnrelay_pipe open() {
    prnrelay_pipe pipe = nullptr;
    uint32_t e = 0;
    EXPECT_TRUE(eventually([&] { return (e = prnrelay_open(pipe_.c_str(), 30000, &pipe)) != ERROR_FILE_NOT_FOUND; }));
    EXPECT_EQ(e, 0u);
    return pipe;
  }
};

Bytes payload_of(const Bytes& record) { return Bytes(record.begin() + protocol::kKindSize, record.end()); }

TEST_F(Client, EachPostedKindReachesTheWindowAsWrittenOnceTheRelayLetGo) {
  start();
  const DWORD kinds[] = {PRNRELAY_KIND_POSTED_FIRST, 2, 3, PRNRELAY_KIND_END_OF_DOCUMENT, 5,
                         PRNRELAY_KIND_POSTED_LAST};
  std::vector<Bytes> sent;
  for (DWORD kind : kinds) {
    // The longest payload for one of them: the record fills the relay's buffer.
    size_t size = kind == 3 ? protocol::kRecordSize : 4 + 10 * kind;
    sent.push_back(make_record(kind, size, static_cast<uint8_t>(kind)));
    Bytes payload = payload_of(sent.back());
    prnrelay_pipe pipe = open();
    EXPECT_EQ(prnrelay_send_record(pipe, kind, payload.data(), static_cast<uint32_t>(payload.size())), 0u);
    EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
    prnrelay_close(pipe);
  }
  ASSERT_TRUE(window_->wait_for(sent.size()));
  auto got = window_->deliveries();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_FALSE(got[i].sent);
    EXPECT_EQ(got[i].record, sent[i]);
  }
}

TEST_F(Client, RequestReturnsTheWholeReply) {
  Bytes answer = pattern(300, 9);
  window_->respond_with([&](const Bytes&, uint8_t* reply) { std::copy(answer.begin(), answer.end(), reply + 40); });
  start();
  Bytes payload = pattern(25, 3), request = pattern(30, 4);
  Bytes reply(protocol::kReplySize, 0xEE);
  prnrelay_pipe pipe = open();
  EXPECT_EQ(prnrelay_send_request(pipe, payload.data(), 25, request.data(), 30, reply.data()), 0u);
  EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
  prnrelay_close(pipe);

  Bytes expected(protocol::kReplySize, 0);
  std::copy(request.begin(), request.end(), expected.begin());
  std::copy(answer.begin(), answer.end(), expected.begin() + 40);
  EXPECT_EQ(reply, expected);
  auto got = window_->deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0].record), payload);
  EXPECT_EQ(got[0].kind(), DWORD{PRNRELAY_KIND_REQUEST});
}

TEST_F(Client, ARequestAnsweredTooLateIsTheFailedReadsError) {
  window_->respond_with(
      [](const Bytes&, uint8_t*) { std::this_thread::sleep_for(std::chrono::milliseconds(protocol::kRequestTimeoutMs + 500)); });
  // The reply buffer goes once the late procedure has returned.
  start();
  Bytes reply(protocol::kReplySize, 0);
  prnrelay_pipe pipe = open();
  uint32_t e = prnrelay_send_request(pipe, nullptr, 0, "?", 1, reply.data());
  EXPECT_TRUE(e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_BROKEN_PIPE) << e;
  prnrelay_close(pipe);
  ASSERT_TRUE(window_->wait_for(1));
}

struct Progress {
  std::vector<uint32_t> seen;
  uint32_t total = 0;
  size_t stop_after = SIZE_MAX;
  static int call(void* context, uint32_t sent, uint32_t total) {
    auto* self = static_cast<Progress*>(context);
    self->seen.push_back(sent);
    self->total = total;
    return self->seen.size() < self->stop_after;
  }
};

TEST_F(Client, BulkGoesInChunksWithProgressAndIsDeliveredWhenTheRelayLetGo) {
  start();
  const uint32_t length = 2 * protocol::kBulkReadMax + 12345;
  struct Case {
    uint32_t chunk;
    std::vector<uint32_t> progress;
  } cases[] = {
      {1000000, {1000000, 2000000, length}},
      {0, {protocol::kBulkReadMax, 2 * protocol::kBulkReadMax, length}},  // the relay's piece
      {length + 1, {length}},                                             // one message
  };
  Bytes data = pattern(length, 21), payload = pattern(10, 22);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    Progress progress;
    prnrelay_pipe pipe = open();
    EXPECT_EQ(prnrelay_send_bulk(pipe, payload.data(), 10, data.data(), length, c.chunk, &Progress::call, &progress),
              0u);
    EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
    prnrelay_close(pipe);
    EXPECT_EQ(progress.seen, c.progress);
    EXPECT_EQ(progress.total, length);
    // A sent message: the window has it by the time the relay let go.
    auto got = window_->deliveries();
    ASSERT_EQ(got.size(), ++n);
    EXPECT_TRUE(got.back().sent);
    EXPECT_EQ(got.back().kind(), DWORD{PRNRELAY_KIND_BULK});
    EXPECT_EQ(payload_of(got.back().record), payload);
    EXPECT_EQ(got.back().bulk, data);
  }
}

TEST_F(Client, ABulkTransferTheProgressStopsIsCancelledAndDeliversNothing) {
  start();
  Bytes data = pattern(50000, 5);
  Progress progress;
  progress.stop_after = 2;
  prnrelay_pipe pipe = open();
  EXPECT_EQ(prnrelay_send_bulk(pipe, nullptr, 0, data.data(), 50000, 10000, &Progress::call, &progress),
            kCancelled);
  prnrelay_close(pipe);  // the relay sees the transfer cut off
  EXPECT_EQ(progress.seen, (std::vector<uint32_t>{10000, 20000}));
  // Proof that the relay is past it: a record behind it, then nothing else.
  pipe = open();
  EXPECT_EQ(prnrelay_send_record(pipe, 2, "x", 1), 0u);
  EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
  prnrelay_close(pipe);
  ASSERT_TRUE(window_->wait_for(1));
  auto got = window_->deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind(), 2u);
}

TEST_F(Client, StopRecordEndsTheRelay) {
  start();
  prnrelay_pipe pipe = open();
  EXPECT_EQ(prnrelay_send_stop(pipe), 0u);
  EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
  prnrelay_close(pipe);
  // The handler closes the instance just after it let go; then nobody listens.
  EXPECT_TRUE(eventually([&] {
    prnrelay_pipe again = nullptr;
    uint32_t e = prnrelay_open(pipe_.c_str(), 0, &again);
    prnrelay_close(again);
    return e == ERROR_FILE_NOT_FOUND;
  }));
  EXPECT_TRUE(window_->deliveries().empty());
}

TEST_F(Client, OpenWaitsWhileBusyUpToItsTimeOut) {
  start();
  prnrelay_pipe first = open();  // holds the only instance until it writes
  prnrelay_pipe second = nullptr;
  EXPECT_EQ(prnrelay_open(pipe_.c_str(), 0, &second), DWORD{ERROR_PIPE_BUSY});
  EXPECT_EQ(prnrelay_open(pipe_.c_str(), 200, &second), DWORD{ERROR_SEM_TIMEOUT});
  EXPECT_EQ(second, nullptr);
  // A waiter with time to spare gets the pipe once the first is served.
  auto waiter = std::async(std::launch::async, [&] {
    prnrelay_pipe p = nullptr;
    uint32_t e = prnrelay_open(pipe_.c_str(), 30000, &p);
    if (!e) e = prnrelay_send_record(p, 5, "b", 1);
    if (!e) e = prnrelay_wait_released(p);
    prnrelay_close(p);
    return e;
  });
  EXPECT_EQ(prnrelay_send_record(first, 1, "a", 1), 0u);
  EXPECT_EQ(prnrelay_wait_released(first), 0u);
  prnrelay_close(first);
  EXPECT_EQ(waiter.get(), 0u);
  ASSERT_TRUE(window_->wait_for(2));
}

// Many threads of one driver process open the relay at once, as a spooler's
// jobs do. One of them at a time waits on the pipe and the rest wait their
// turn in the process: each still gets the relay, or its own time-out when
// that runs out first, in line or not.
TEST_F(Client, ThreadsOfOneProcessWaitInLineEachWithItsOwnTimeOut) {
  start();
  prnrelay_pipe holder = open();  // the one instance is busy until it writes
  constexpr int kPatient = 12;
  std::vector<std::future<uint32_t>> patient;
  for (int i = 0; i < kPatient; i++)
    patient.push_back(std::async(std::launch::async, [&, i] {
      prnrelay_pipe p = nullptr;
      uint32_t e = prnrelay_open(pipe_.c_str(), 60000, &p);
      uint8_t payload = static_cast<uint8_t>(i);
      if (!e) e = prnrelay_send_record(p, 2, &payload, 1);
      if (!e) e = prnrelay_wait_released(p);
      prnrelay_close(p);
      return e;
    }));
  ASSERT_TRUE(a_client_waits(pipe_));
  // Every patient thread has had the time to find the pipe busy: one sleeps
  // on it, the others in line.
  int most = most_clients_waiting(pipe_, std::chrono::milliseconds(300));
  if (most >= 0) {
    EXPECT_EQ(most, 1);
  }

  // Short time-outs run out while in line: the result of a busy pipe that
  // stayed busy, and no pipe. A time-out of 0 does not queue at all.
  struct Hasty {
    uint32_t timeout_ms;
    uint32_t expected;
  } hasty[] = {{0, ERROR_PIPE_BUSY}, {1, ERROR_SEM_TIMEOUT}, {400, ERROR_SEM_TIMEOUT}, {1500, ERROR_SEM_TIMEOUT}};
  std::vector<std::future<std::pair<uint32_t, prnrelay_pipe>>> hasty_results;
  for (const Hasty& h : hasty)
    hasty_results.push_back(std::async(std::launch::async, [&, h] {
      prnrelay_pipe p = nullptr;
      uint32_t e = prnrelay_open(pipe_.c_str(), h.timeout_ms, &p);
      return std::make_pair(e, p);
    }));
  for (size_t i = 0; i < std::size(hasty); i++) {
    SCOPED_TRACE(hasty[i].timeout_ms);
    ASSERT_EQ(hasty_results[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hangs in line";
    auto [e, p] = hasty_results[i].get();
    EXPECT_EQ(e, hasty[i].expected);
    EXPECT_EQ(p, nullptr);
  }

  EXPECT_EQ(prnrelay_send_record(holder, 1, "h", 1), 0u);
  EXPECT_EQ(prnrelay_wait_released(holder), 0u);
  prnrelay_close(holder);
  for (auto& f : patient) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a thread in line never got its turn";
    EXPECT_EQ(f.get(), 0u);
  }
  ASSERT_TRUE(window_->wait_for(1 + kPatient));
  auto got = window_->deliveries();
  std::vector<int> seen(kPatient);
  for (const auto& d : got)
    if (d.kind() == 2) seen.at(d.record.at(protocol::kKindSize))++;
  EXPECT_EQ(seen, std::vector<int>(kPatient, 1)) << "each thread's record once";
}

// A relay that goes away while a client waits for it (a stop, or the
// application restarting its relay): the wait ends early, with a code of its
// own under Wine. The open goes on looking for the pipe until its time-out, so
// a relay started again meanwhile gets the record, and one that stays away is
// reported as no relay at all. A server of the test's own plays the relay, so
// that the instance closes and comes back when the test says.
TEST_F(Client, OpenWaitingOnARelayThatRestartsGetsTheNewOneAndOneThatStaysAwayIsNotFound) {
  auto make_instance = [&] {
    return CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, protocol::kRecordSize, protocol::kRecordSize, 0, nullptr);
  };
  for (bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "restarts" : "stays away");
    HANDLE first = make_instance();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    prnrelay_pipe holder = nullptr;
    ASSERT_EQ(prnrelay_open(pipe_.c_str(), 0, &holder), 0u);  // the one instance is busy from here
    auto opener = std::async(std::launch::async, [&] {
      prnrelay_pipe p = nullptr;
      uint32_t e = prnrelay_open(pipe_.c_str(), restarts ? 30000 : 1500, &p);
      if (!e) e = prnrelay_send_record(p, 2, "again", 5);
      prnrelay_close(p);
      return e;
    });
    // Closed only once the opener has found the pipe busy: one that first
    // looks after the close has never seen a relay, and is told there is none.
    EXPECT_TRUE(a_client_waits(pipe_));
    DisconnectNamedPipe(first);
    CloseHandle(first);
    prnrelay_close(holder);
    if (!restarts) {
      EXPECT_EQ(opener.get(), DWORD{ERROR_FILE_NOT_FOUND});
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // gone a while (passes either way)
    HANDLE second = make_instance();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // A fresh instance takes a client before the server connects, and the
    // short record fits its buffer: the opener finishes on its own.
    ASSERT_EQ(opener.get(), 0u);
    ASSERT_TRUE(ConnectNamedPipe(second, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                GetLastError() == ERROR_NO_DATA);
    const Bytes sent{2, 0, 0, 0, 'a', 'g', 'a', 'i', 'n'};
    EXPECT_EQ(read_message(second).bytes, sent);
    DisconnectNamedPipe(second);
    CloseHandle(second);
  }
}

TEST_F(Client, RefusesWhatItCannotSendWithWin32Codes) {
  start();
  prnrelay_pipe pipe = open();
  Bytes big(protocol::kPayloadMax + 1, 1), reply(protocol::kReplySize);
  prnrelay_pipe none = reinterpret_cast<prnrelay_pipe>(1);
  struct Case {
    const char* what;
    uint32_t result;
  } cases[] = {
      {"kind 0", prnrelay_send_record(pipe, 0, nullptr, 0)},
      {"kind 7 as a record", prnrelay_send_record(pipe, PRNRELAY_KIND_REQUEST, nullptr, 0)},
      {"kind 8 as a record", prnrelay_send_record(pipe, PRNRELAY_KIND_BULK, nullptr, 0)},
      {"the stop kind as a record", prnrelay_send_record(pipe, PRNRELAY_KIND_STOP, nullptr, 0)},
      {"payload too long", prnrelay_send_record(pipe, 1, big.data(), protocol::kPayloadMax + 1)},
      {"null payload with a size", prnrelay_send_record(pipe, 1, nullptr, 3)},
      {"null pipe", prnrelay_send_record(nullptr, 1, "a", 1)},
      {"request too long", prnrelay_send_request(pipe, nullptr, 0, big.data(), protocol::kRecordSize + 1, reply.data())},
      {"request without a reply buffer", prnrelay_send_request(pipe, nullptr, 0, "a", 1, nullptr)},
      {"bulk of no bytes", prnrelay_send_bulk(pipe, nullptr, 0, "a", 0, 0, nullptr, nullptr)},
      {"bulk without data", prnrelay_send_bulk(pipe, nullptr, 0, nullptr, 5, 0, nullptr, nullptr)},
      {"stop on a null pipe", prnrelay_send_stop(nullptr)},
      {"wait on a null pipe", prnrelay_wait_released(nullptr)},
      {"open without a name", prnrelay_open(nullptr, 0, &none)},
      {"open without a place for the pipe", prnrelay_open(pipe_.c_str(), 0, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, DWORD{ERROR_INVALID_PARAMETER}) << c.what;
  EXPECT_EQ(none, nullptr) << "a refused open leaves no pipe behind";
  // Nothing of that reached the relay: the connection still carries a record.
  EXPECT_EQ(prnrelay_send_record(pipe, 6, "z", 1), 0u);
  EXPECT_EQ(prnrelay_wait_released(pipe), 0u);
  prnrelay_close(pipe);
  ASSERT_TRUE(window_->wait_for(1));
  EXPECT_EQ(window_->deliveries().size(), 1u);

  prnrelay_pipe absent = nullptr;
  EXPECT_EQ(prnrelay_open(unique_pipe_name("nobody").c_str(), 1000, &absent), DWORD{ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace prn::test
