// The relay end to end on real pipes, threads and windows: what each record
// kind delivers, what the driver side gets back, and that nothing leaks.
#include "fixture.h"

#include "prnrelay.h"
#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace prn::test {
namespace {

using namespace std::chrono_literals;

// The client finds itself disconnected: its read fails once the relay lets go.
void expect_disconnected(HANDLE pipe) {
  ReadResult r = read_message(pipe);
  EXPECT_TRUE(r.error == ERROR_PIPE_NOT_CONNECTED || r.error == ERROR_BROKEN_PIPE) << r.error;
  EXPECT_TRUE(r.bytes.empty());
}

// A kind 1 record with a seed of its own: once it has arrived, everything the
// relay delivers for earlier clients has arrived too (one client at a time,
// posts in order).
const Bytes kMarker = make_record(1, 16, 250);

Bytes length_word(DWORD n) { return make_record(n, 4); }

// What EndWaitPrnPipe writes; any client may write it too.
Bytes stop_record() {
  Bytes b(1576, 0);
  b[0] = 0xB2;
  b[1] = 0x07;
  return b;
}

// The pipe no longer exists: no relay listens on it.
bool pipe_gone(const wstring& name) {
  unique_pipe probe(os::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return !probe.valid() && os::GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::vector<Bytes> chunks(const Bytes& data, size_t piece) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < data.size(); at += piece)
    out.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + piece));
  return out;
}

class Relay : public RelayTest {
 protected:
  // Sends the messages on one connection and checks the disconnection (or
  // hangs up), then a marker; returns what the window got for the messages.
  std::vector<Delivery> exchange(const std::vector<Bytes>& messages, bool hang_up = false) {
    size_t seen = window_->deliveries().size();
    {
      client_pipe pipe = connect_client(pipe_);
      EXPECT_TRUE(pipe.valid());
      for (const auto& m : messages) write_message(pipe.get(), m);
      if (!hang_up) expect_disconnected(pipe.get());
    }
    EXPECT_TRUE(send_messages(pipe_, {kMarker}));
    std::vector<Delivery> got;
    for (;;) {
      EXPECT_TRUE(window_->wait_for(seen + got.size() + 1)) << "marker never came";
      auto all = window_->deliveries();
      if (all.size() <= seen + got.size()) break;
      Delivery d = all[seen + got.size()];
      if (d.record == kMarker) break;
      got.push_back(d);
    }
    return got;
  }
};

// ---- Starting -------------------------------------------------------------------

TEST_F(Relay, RefusesBadArgumentsAndStartsNothing) {
  wstring too_long = W("\\\\.\\pipe\\") + wstring(1040 - 9, WCHAR('x'));
  ASSERT_EQ(too_long.size(), 1040u);
  struct Case {
    const char* what;
    const WCHAR* name;
    HWND window;
  } cases[] = {
      {"null name", nullptr, window_->hwnd()},
      {"null window", pipe_.c_str(), nullptr},
      {"window with all bits set", pipe_.c_str(), reinterpret_cast<HWND>(INVALID_HANDLE_VALUE)},
      {"name of 1040 characters", too_long.c_str(), window_->hwnd()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForPrnPipe(c.name, c.window, kRelayMessage), 0) << c.what;
    EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr) << c.what;
    EXPECT_EQ(OpenResources::now(), before_) << c.what;
  }
}

// Names the system may refuse, and message number 0: the start succeeds, the
// listener ends by itself where the pipe cannot be made, the stop cleans up.
TEST_F(Relay, StartsOnAnyNameTheCallerGivesAndStopsCleanly) {
  wstring longest = W("\\\\.\\pipe\\") + wstring(protocol::kPipeNameMax - 9, WCHAR('y'));
  struct Case {
    const char* what;
    wstring name;
    UINT message;
  } cases[] = {
      {"no pipe prefix", W("prnt-no-prefix"), kRelayMessage},
      {"1039 characters", longest, kRelayMessage},
      {"message number 0", unique_pipe_name("zero"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForPrnPipe(c.name.c_str(), window_->hwnd(), c.message), 1) << c.what;
    EXPECT_NE(relay::ListenerThreadHandle.load(), nullptr) << c.what;
    EXPECT_EQ(EndWaitPrnPipe(c.name.c_str()), 1) << c.what;
    expect_nothing_left();
  }
}

TEST_F(Relay, SecondStartIsRefusedAndTheFirstRelayKeepsServing) {
  start();
  HANDLE first = relay::ListenerThreadHandle.load();
  wstring other = unique_pipe_name("other");
  EXPECT_EQ(WaitForPrnPipe(other.c_str(), window_->hwnd(), kRelayMessage), 0);
  EXPECT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kRelayMessage), 0);
  EXPECT_EQ(relay::ListenerThreadHandle.load(), first);
  auto got = exchange({make_record(2, 40)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, make_record(2, 40));
}

TEST_F(Relay, ListeningPriorityActsOnlyOnARunningListener) {
  os::seam::count_calls();
  EXPECT_EQ(SetListeningPriority(THREAD_PRIORITY_HIGHEST), 0);
  EXPECT_EQ(os::seam::calls_seen(), 0) << "no system call without a relay";
  os::seam::disarm();

  start();
  for (int level : {-15, -2, -1, 0, 1, 2, 15}) EXPECT_NE(SetListeningPriority(level), 0) << level;
  for (int level : {3, -3, 100}) EXPECT_EQ(SetListeningPriority(level), 0) << level;
  stop();
  EXPECT_EQ(SetListeningPriority(0), 0);
}

// ---- Records ----------------------------------------------------------------------

TEST_F(Relay, EachKindIsPostedOrDroppedAndTheClientDisconnected) {
  start();
  struct Case {
    DWORD kind;
    size_t size;
    bool delivered;
  } cases[] = {
      {1, 64, true},    {2, 5, true},      {3, kRecordSize, true}, {4, 4, true},    {5, 100, true},
      {6, 333, true},   {0, 64, false},    {9, 64, false},         {7, 3, false},   {1, 0, false},
      {100, 50, false}, {0xFFFFFFFF, 8, false}, {3, kRecordSize + 1, false}, {0x10001, 8, false},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    Bytes record = make_record(c.kind, c.size, seed++);
    auto got = exchange({record});
    SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.size) + " bytes");
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(got[0].message, kRelayMessage);
    EXPECT_EQ(got[0].record, record);  // the block holds exactly the bytes written
    EXPECT_FALSE(got[0].sent);
    EXPECT_EQ(got[0].lparam, 0);
  }
}

TEST_F(Relay, EndOfDocumentSetsTheEventAfterThePost) {
  unique_event event(os::CreateEventW(nullptr, FALSE, FALSE, WSTR("Quorvane_EndDoc")));
  ASSERT_TRUE(event.valid());
  start();
  std::thread waiter([&] {
    EXPECT_EQ(os::WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);
    window_->post_marker();  // queued behind the record if it was posted before the event
  });
  EXPECT_TRUE(send_messages(pipe_, {make_record(4, 20)}));
  waiter.join();
  ASSERT_TRUE(window_->wait_for(2));
  auto got = window_->deliveries();
  EXPECT_EQ(got[0].record, make_record(4, 20));
  EXPECT_EQ(got[1].message, static_cast<UINT>(WM_APP + 9));
}

TEST_F(Relay, RequestIsAnsweredWithTheWholeReplyBuffer) {
  Bytes answer = pattern(200, 77);
  window_->respond_with([&](const Bytes&, uint8_t* reply) { std::copy(answer.begin(), answer.end(), reply + 100); });
  start();
  Bytes record = make_record(7, 32);
  Bytes request = pattern(50, 5);
  client_pipe pipe = connect_client(pipe_);
  ASSERT_TRUE(write_message(pipe.get(), record));
  ASSERT_TRUE(write_message(pipe.get(), request));
  ReadResult reply = read_message(pipe.get(), kRecordSize + 100);
  EXPECT_EQ(reply.error, 0u);
  Bytes expected(kRecordSize, 0);
  std::copy(request.begin(), request.end(), expected.begin());
  std::copy(answer.begin(), answer.end(), expected.begin() + 100);
  EXPECT_EQ(reply.bytes, expected);
  expect_disconnected(pipe.get());

  auto got = window_->deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].sent);
  EXPECT_EQ(got[0].record, record);
  Bytes seen(kRecordSize, 0);
  std::copy(request.begin(), request.end(), seen.begin());
  EXPECT_EQ(got[0].request, seen);
}

// A window that answers after the 2000 ms, the way real procedures are late:
// asleep, in a nested message loop (a modal dialog), or waiting on a send of
// its own to another thread. The last two take sent messages meanwhile, so
// nothing the relay sends can tell when the procedure is done; only the
// hooks around the procedure can. The reply buffer must still be allocated
// when the late answer is written (ASan sees the write itself natively) and
// be freed once the procedure has returned; the client gets no reply, and
// the relay goes on.
TEST_F(Relay, ALateAnswerIsWrittenIntoAReplyBufferFreedOnceTheProcedureReturned) {
  AppWindow other;
  other.on_marker([](HWND, UINT) { std::this_thread::sleep_for(3000ms); });
  auto pump = [] {
    auto end = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      std::this_thread::sleep_for(5ms);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> work;
  } cases[] = {
      {"asleep", [] { std::this_thread::sleep_for(3000ms); }},
      {"nested message loop", pump},
      {"send to another thread", [&] { SendMessageW(other.hwnd(), WM_APP + 10, 0, 0); }},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long idle_heap = os::seam::open(os::Resource::heap_block);
    std::atomic<long> heap_at_write{-1};
    window_->respond_with([&](const Bytes&, uint8_t* reply) {
      c.work();
      heap_at_write = os::seam::open(os::Resource::heap_block);
      std::fill(reply, reply + protocol::kReplySize, uint8_t(0xAB));
    });
    size_t seen = window_->deliveries().size();
    {
      client_pipe pipe = connect_client(pipe_);
      ASSERT_TRUE(write_message(pipe.get(), make_record(7, 16)));
      ASSERT_TRUE(write_message(pipe.get(), pattern(10, 1)));
      expect_disconnected(pipe.get());
    }
    ASSERT_TRUE(window_->wait_for(seen + 1));
    EXPECT_EQ(heap_at_write, idle_heap + 1) << "the reply buffer was freed under the window procedure";
    EXPECT_TRUE(eventually([&] { return os::seam::open(os::Resource::heap_block) == idle_heap; }))
        << "the reply buffer outlived its procedure";
    window_->respond_with(nullptr);
    auto got = exchange({make_record(5, 10)});
    ASSERT_EQ(got.size(), 1u);
  }
}

// A procedure that answers early with ReplyMessage, so the client gets its
// reply at once, and goes on writing into the reply buffer afterwards, once
// the relay is done with the connection (the moment the buffer used to be
// freed). The buffer must stay allocated until the procedure returns (ASan
// sees a write into freed memory natively; the heap count shows it under
// Wine), and go then.
TEST_F(Relay, AProcedureThatRepliesEarlyWritesIntoABufferThatLivesUntilItReturns) {
  constexpr size_t kEarly = 16;
  start();
  const long idle_heap = os::seam::open(os::Resource::heap_block);
  std::atomic<bool> handed_over{false};
  std::atomic<long> heap_at_late_write{-1};
  std::atomic<long> heap_after_return{-1};
  window_->respond_with([&](const Bytes&, uint8_t* reply) {
    std::fill(reply, reply + kEarly, uint8_t(0x5A));
    ReplyMessage(0);
    // Seen through the relay's own count, which also orders the relay's
    // reading of the buffer before the late write.
    handed_over = eventually([&] { return relay::kept_replies() - kept_before_ == 1; });
    heap_at_late_write = os::seam::open(os::Resource::heap_block);
    std::fill(reply + kEarly, reply + protocol::kReplySize, uint8_t(0xA5));
  });
  {
    client_pipe pipe = connect_client(pipe_);
    ASSERT_TRUE(write_message(pipe.get(), make_record(7, 16)));
    ASSERT_TRUE(write_message(pipe.get(), pattern(10, 1)));
    ReadResult r = read_message(pipe.get());
    EXPECT_EQ(r.error, 0u) << "the early answer is the reply";
    Bytes expected(protocol::kReplySize, 0);
    std::fill(expected.begin(), expected.begin() + kEarly, uint8_t(0x5A));
    EXPECT_EQ(r.bytes, expected);
  }
  ASSERT_TRUE(window_->wait_for(1));
  EXPECT_TRUE(handed_over) << "the relay never handed the buffer over to the procedure's end";
  EXPECT_EQ(heap_at_late_write, idle_heap + 1) << "the reply buffer was freed under the window procedure";
  EXPECT_TRUE(eventually([&] {
    heap_after_return = os::seam::open(os::Resource::heap_block);
    return heap_after_return == idle_heap;
  })) << "the reply buffer outlived its procedure: " << heap_after_return;
}

// A request that times out while the window's thread is busy elsewhere was
// never taken: the send withdrew it, so the window never gets it. Once the
// thread looks at its queue again, the relay's probe behind it proves that,
// and the record block and the reply buffer are freed rather than kept.
TEST_F(Relay, ARequestWithdrawnAtItsTimeOutNeverArrivesAndItsBlocksAreFreed) {
  std::atomic<bool> busy{false}, release{false};
  window_->on_marker([&](HWND, UINT) {
    busy = true;
    eventually([&] { return release.load(); }, 60s);
  });
  start();
  const OpenResources idle = OpenResources::now();
  window_->post_marker();
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  {
    client_pipe pipe = connect_client(pipe_);
    ASSERT_TRUE(write_message(pipe.get(), make_record(7, 16)));
    ASSERT_TRUE(write_message(pipe.get(), pattern(10, 1)));
    expect_disconnected(pipe.get());
  }
  release = true;
  ASSERT_TRUE(window_->drain());
  auto blocks_back = [&] {
    const OpenResources now = OpenResources::now();
    return now.heap_blocks == idle.heap_blocks && now.global_blocks == idle.global_blocks &&
           relay::kept_replies() == kept_before_;
  };
  EXPECT_TRUE(eventually(blocks_back)) << ::testing::PrintToString(OpenResources::now()) << " vs "
                                       << ::testing::PrintToString(idle) << ", "
                                       << relay::kept_replies() - kept_before_ << " reply buffers kept";
  auto got = window_->deliveries();
  ASSERT_EQ(got.size(), 1u) << "only the marker";
  EXPECT_EQ(got[0].message, AppWindow::kFirstMarker + 1);
}

// A window thread stuck in a request for 12 s holds up neither the relay nor
// the clients that come meanwhile: once the 2000 ms are over the next client
// is served (its record queued for the window), not turned away as busy.
TEST_F(Relay, AWindowStuckInARequestDoesNotHoldUpTheNextClient) {
  std::atomic<bool> awake{false};
  window_->respond_with([&](const Bytes&, uint8_t*) {
    std::this_thread::sleep_for(12000ms);
    awake = true;
  });
  start();
  {
    client_pipe pipe = connect_client(pipe_);
    ASSERT_TRUE(write_message(pipe.get(), make_record(7, 16)));
    ASSERT_TRUE(write_message(pipe.get(), pattern(10, 1)));
    expect_disconnected(pipe.get());
  }
  {
    client_pipe pipe = connect_client(pipe_, 11000ms);
    ASSERT_TRUE(pipe.valid()) << "the relay stayed busy";
    ASSERT_TRUE(write_message(pipe.get(), make_record(3, 30)));
    expect_disconnected(pipe.get());
  }
  EXPECT_FALSE(awake) << "the second client was served only once the window woke";
  ASSERT_TRUE(window_->wait_for(2));
  auto got = window_->deliveries();
  EXPECT_EQ(got[0].kind(), 7u);
  EXPECT_EQ(got[1].record, make_record(3, 30));
}

// The window is destroyed while a kind 7 or kind 8 send waits for its busy
// thread. The send fails without a time-out and the client is disconnected
// without a reply. Natively the failure is 1400, which says the window never
// had the blocks: the relay frees them all, the reply buffer too. Under Wine
// it is 5, which a window thread that ended inside the procedure gives as
// well: for a request the hooks around the procedure tell that it never
// took the record, so all is freed too; a bulk send has no such watch, so
// under Wine its blocks stay.
TEST_F(Relay, AWindowDestroyedWhileASendWaitsGetsNothingAndABlockIsFreedOnlyWhenSurelyUnreceived) {
#if defined(_WIN32)
  constexpr bool kSendFailureTells = false;
#else
  constexpr bool kSendFailureTells = true;
#endif
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
    long blocks;  // what the relay handed to the send and, unwatched, cannot know about
    long replies;
  } cases[] = {
      {"request", {make_record(7, 20), pattern(10, 1)}, 0, 0},
      {"bulk", {make_record(8, 20), length_word(70000), pattern(70000, 2)}, 2, 0},
  };
  constexpr UINT kBusy = WM_APP + 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppWindow window;
    // Busy until the relay's send waits in the queue, then gone.
    window.on_marker([](HWND hwnd, UINT) {
      eventually([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }, 20s);
      DestroyWindow(hwnd);
    });
    ASSERT_EQ(WaitForPrnPipe(pipe_.c_str(), window.hwnd(), kRelayMessage), 1);
    window.post_marker(kBusy);
    {
      client_pipe pipe = connect_client(pipe_);
      ASSERT_TRUE(pipe.valid());
      for (const auto& m : c.messages) write_message(pipe.get(), m);
      expect_disconnected(pipe.get());
    }
    ASSERT_TRUE(window.wait_for(1));
    EXPECT_FALSE(IsWindow(window.hwnd()));
    EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    auto got = window.deliveries();
    ASSERT_EQ(got.size(), 1u) << "only the marker";
    EXPECT_EQ(got[0].message, kBusy);
    if (!kSendFailureTells) {
      expect_kept(kept_expected_ + c.replies, kept_blocks_ + c.blocks);
    }
    expect_nothing_left();
  }
}

// A window thread that takes a sent record, frees its blocks, allocates
// new ones (which may get the same handles) and ends inside the procedure.
// The send fails then, with nothing that tells it from a window gone before
// it took the message (5 under Wine and natively): the relay must leave the
// blocks alone, or it frees the application's new ones.
TEST_F(Relay, AWindowThreadThatEndsInsideTheProcedureKeepsItsNewBlocks) {
  struct Window {
    const WCHAR* class_name;
    HGLOBAL fresh[4] = {};
    std::atomic<HWND> hwnd{nullptr};
  };
  static Window* current = nullptr;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m != kRelayMessage) return DefWindowProcW(h, m, wp, lp);
    auto record = reinterpret_cast<HGLOBAL>(wp);
    auto* bytes = static_cast<const uint8_t*>(GlobalLock(record));
    const bool bulk = bytes && bytes[0] == 8;
    SIZE_T size = GlobalSize(record);
    GlobalUnlock(record);
    os::GlobalFree(record);
    if (bulk) os::GlobalFree(reinterpret_cast<HGLOBAL>(lp));
    for (HGLOBAL& f : current->fresh) f = os::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    ExitThread(0);
  };
  const wstring class_name = unique_pipe_name("ends-inside").substr(9);
  wc.lpszClassName = class_name.c_str();
  ASSERT_NE(RegisterClassExW(&wc), 0);
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
    long replies;  // kept: the procedure never returned
  } cases[] = {
      {"request", {make_record(7, 20), pattern(10, 1)}, 1},
      {"bulk", {make_record(8, 20), length_word(5000), pattern(5000, 2)}, 0},
  };
  long replies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w{class_name.c_str()};
    current = &w;
    unique_thread thread(os::CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* w = static_cast<Window*>(p);
          w->hwnd = CreateWindowExW(0, w->class_name, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
          MSG msg;
          while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
          return 1;
        },
        &w, 0, nullptr));
    ASSERT_TRUE(thread.valid());
    ASSERT_TRUE(eventually([&] { return w.hwnd.load() != nullptr; }));
    ASSERT_EQ(WaitForPrnPipe(pipe_.c_str(), w.hwnd, kRelayMessage), 1);
    {
      client_pipe pipe = connect_client(pipe_);
      ASSERT_TRUE(pipe.valid());
      for (const auto& m : c.messages) write_message(pipe.get(), m);
      expect_disconnected(pipe.get());
    }
    EXPECT_EQ(os::WaitForSingleObject(thread.get(), 20000), WAIT_OBJECT_0) << "the window's thread ended";
    EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    for (HGLOBAL f : w.fresh) {
      ASSERT_NE(f, nullptr);
      EXPECT_NE(GlobalFlags(f), static_cast<UINT>(GMEM_INVALID_HANDLE)) << "the relay freed the window's new block";
      os::GlobalFree(f);
    }
    thread.reset();
    replies += c.replies;
    expect_kept_replies(replies);
    expect_nothing_left();
  }
  current = nullptr;
  UnregisterClassW(class_name.c_str(), nullptr);
}

TEST_F(Relay, BulkTransfersDeliverOneBlockOfExactlyTheLengthOrNothing) {
  start();
  Bytes big = pattern(3 * 1024 * 1024 + 123, 9);  // more than 2 MiB in one message
  Bytes small = pattern(300000, 10);
  Bytes cut = pattern(40000, 11);
  Bytes longer = pattern(20, 12);
  struct Case {
    const char* what;
    DWORD length;
    std::vector<Bytes> data;
    bool delivered;
    Bytes expected;
    bool hang_up = false;
  } cases[] = {
      {"one message over 2 MiB", DWORD(big.size()), {big}, true, big},
      {"many small messages", DWORD(small.size()), chunks(small, 1000), true, small},
      {"a message longer than what is left", 10, {longer}, true, Bytes(longer.begin(), longer.begin() + 10)},
      {"length 0", 0, {}, false, {}},
      {"cut off before the length", 100000, {cut}, false, {}, true},
      {"no length message", 0xFFFFFFFF, {}, false, {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes record = make_record(8, 24);
    std::vector<Bytes> messages{record};
    if (c.length != 0xFFFFFFFF) messages.push_back(length_word(c.length));
    messages.insert(messages.end(), c.data.begin(), c.data.end());
    os::seam::count_calls(os::Call::GlobalFree);
    auto got = exchange(messages, c.hang_up);
    long frees = os::seam::calls_seen(os::Call::GlobalFree);
    os::seam::disarm();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    // The window's two and the marker's: a delivered block is never freed by the relay as well.
    EXPECT_EQ(frees, 3);
    EXPECT_TRUE(got[0].sent);
    EXPECT_EQ(got[0].record, record);
    EXPECT_EQ(got[0].bulk.size(), c.expected.size());
    EXPECT_TRUE(got[0].bulk == c.expected);
  }
}

// What the relay could not hand over it frees; it never stops serving.
TEST_F(Relay, FailedAllocationsAndRefusedPostsDeliverNothingAndLeakNothing) {
  start();
  struct Case {
    const char* what;
    DWORD kind;
    os::Call call;
    long nth;
  } cases[] = {
      {"record buffer", 1, os::Call::HeapAlloc, 1},
      {"record block", 2, os::Call::GlobalAlloc, 1},
      {"record block lock", 3, os::Call::GlobalLock, 1},
      {"refused post", 1, os::Call::PostMessageW, 1},
      {"bulk block", 8, os::Call::GlobalAlloc, 2},
      {"bulk block lock", 8, os::Call::GlobalLock, 2},
      {"reply buffer", 7, os::Call::HeapAlloc, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> messages{make_record(c.kind, 30)};
    if (c.kind == 7) messages.push_back(pattern(10, 3));
    if (c.kind == 8) messages.insert(messages.end(), {length_word(1000), pattern(1000, 4)});
    os::seam::arm(c.nth, 0, c.call);
    size_t seen = window_->deliveries().size();
    {
      client_pipe pipe = connect_client(pipe_);
      for (const auto& m : messages) write_message(pipe.get(), m);
      expect_disconnected(pipe.get());
    }
    EXPECT_TRUE(os::seam::fired());
    os::seam::disarm();
    EXPECT_TRUE(send_messages(pipe_, {kMarker}));
    ASSERT_TRUE(window_->wait_for(seen + 1));
    auto all = window_->deliveries();
    EXPECT_EQ(all.size(), seen + 1);
    EXPECT_EQ(all.back().record, kMarker);
  }
}

// The application's window has gone (its thread ended): posts and sends
// fail, and the relay frees what it could not hand over.
TEST_F(Relay, AWindowThatIsGoneGetsNothingAndNoBlockIsLost) {
  start();
  window_.reset();
  // An idle relay holds its thread handle, its pipe instance and its context.
  OpenResources idle = before_;
  idle.handles += 2;
  idle.heap_blocks += 1;
  std::vector<std::vector<Bytes>> clients = {
      {make_record(1, 10)},
      {make_record(4, 10)},
      {make_record(7, 10), pattern(10, 1)},
      {make_record(8, 10), length_word(5000), pattern(5000, 2)},
  };
  for (const auto& messages : clients) {
    client_pipe pipe = connect_client(pipe_);
    ASSERT_TRUE(pipe.valid());
    for (const auto& m : messages) write_message(pipe.get(), m);
    expect_disconnected(pipe.get());
    pipe.reset();
    EXPECT_TRUE(eventually([&] { return OpenResources::now() == idle; })) << "kind " << kind_of(messages[0]);
  }
}

// ---- Clients one at a time --------------------------------------------------------

// The first client stays silent for longer than one of the listener's 5000 ms
// waits: the second finds the pipe busy and is served after the first, never
// beside it.
TEST_F(Relay, ASecondClientWaitsUntilTheFirstIsServed) {
  start();
  client_pipe first = connect_client(pipe_);
  ASSERT_TRUE(first.valid());
  unique_pipe refused(os::CreateFileW(pipe_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  std::thread second([&] { EXPECT_TRUE(send_messages(pipe_, {make_record(3, 30, 2)})); });
  std::this_thread::sleep_for(5500ms);
  EXPECT_TRUE(write_message(first.get(), make_record(2, 30, 1)));
  expect_disconnected(first.get());
  second.join();
  ASSERT_TRUE(window_->wait_for(2));
  auto got = window_->deliveries();
  EXPECT_EQ(got[0].record, make_record(2, 30, 1));
  EXPECT_EQ(got[1].record, make_record(3, 30, 2));
}

TEST_F(Relay, ServesManyClientsFromSeveralThreads) {
  start();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        EXPECT_TRUE(send_messages(pipe_, {make_record(1 + i % 6, 40, uint8_t(t * kEach + i))}));
    });
  for (auto& c : clients) c.join();
  ASSERT_TRUE(window_->wait_for(kThreads * kEach));
  std::set<Bytes> distinct;
  for (const auto& d : window_->deliveries()) distinct.insert(d.record);
  EXPECT_EQ(distinct.size(), size_t(kThreads * kEach));
}

// ---- Stopping ---------------------------------------------------------------------

TEST_F(Relay, StopRecordOnTheWireIsKind1970AndZeros) {
  unique_pipe server(os::CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                          1, 8192, 8192, 0, nullptr));
  ASSERT_TRUE(server.valid());
  ReadResult got;
  std::thread listener([&] {
    if (!os::ConnectNamedPipe(server.get(), nullptr)) {
      EXPECT_EQ(os::GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
    }
    got = read_message(server.get(), 8192);
    os::DisconnectNamedPipe(server.get());
  });
  EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
  listener.join();
  EXPECT_EQ(got.error, 0u);
  EXPECT_EQ(got.bytes, stop_record());
}

TEST_F(Relay, StopEndsAnIdleRelayAndANewOneCanStart) {
  EXPECT_EQ(EndWaitPrnPipe(nullptr), 0);
  EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1) << "no relay: nothing to stop";
  start();
  EXPECT_EQ(EndWaitPrnPipe(nullptr), 0);
  EXPECT_NE(relay::ListenerThreadHandle.load(), nullptr) << "a null name leaves the relay running";
  stop();
  EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  EXPECT_EQ(SetListeningPriority(0), 0);
  expect_nothing_left();
  EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1) << "a second stop changes nothing";
  expect_nothing_left();

  start();
  auto got = exchange({make_record(6, 12)});
  EXPECT_EQ(got.size(), 1u);
}

// A stop while a client holds the single instance, at every point a driver
// can stall: the stop reaches the blocked handler, the relay ends within the
// stop's 5000 ms, and what the client writes afterwards reaches no window,
// neither of the stopped relay nor of one started after the stop.
TEST_F(Relay, StopEndsARelayThatAHeldClientBlocksAndNothingComesAfterIt) {
  struct Case {
    const char* what;
    std::vector<Bytes> before;  // written before the stop
    std::vector<Bytes> after;   // written after it
    size_t delivered_before;
  } cases[] = {
      {"silent", {}, {make_record(2, 10, 1)}, 0},
      {"mid-request", {make_record(7, 10, 2)}, {pattern(10, 3)}, 0},
      {"mid-bulk", {make_record(8, 10, 4), length_word(100000), pattern(1000, 5)}, {pattern(99000, 6)}, 0},
      {"reply never read", {make_record(7, 10, 7), pattern(10, 8)}, {}, 1},
  };
  window_->respond_with([](const Bytes&, uint8_t* reply) { reply[0] = 1; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::seam::count_calls(os::Call::CreateThread);
    start();
    size_t seen = window_->deliveries().size();
    client_pipe client = connect_client(pipe_);
    ASSERT_TRUE(client.valid());
    for (const auto& m : c.before) write_message(client.get(), m);
    // The client can open the instance before the listener first asks for a
    // client; only once a handler has it is it being served.
    ASSERT_TRUE(eventually([] { return os::seam::calls_seen(os::Call::CreateThread) >= 2; }))
        << "the listener, then its handler";
    os::seam::disarm();
    ASSERT_TRUE(window_->wait_for(seen + c.delivered_before));
    seen = window_->deliveries().size();
    auto asked = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5500ms);
    EXPECT_TRUE(pipe_gone(pipe_)) << "the listener has ended, its instance with it";
    start();  // a new relay on the same name
    for (const auto& m : c.after) write_message(client.get(), m);
    client.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window_->deliveries().size(), seen) << "nothing after the stop returned";
    auto got = exchange({make_record(3, 10, 9)});
    ASSERT_EQ(got.size(), 1u) << "the new relay serves";
    EXPECT_EQ(got[0].record, make_record(3, 10, 9));
    stop();
  }
}

// Any client may write a stop record: the listener ends without touching the
// closed instance; the module still holds the handle until EndWaitPrnPipe.
TEST_F(Relay, ClientStopRecordEndsTheListener) {
  start();
  {
    client_pipe pipe = connect_client(pipe_);
    ASSERT_TRUE(write_message(pipe.get(), stop_record()));
    expect_disconnected(pipe.get());
  }
  EXPECT_TRUE(eventually([&] { return pipe_gone(pipe_); }));
  EXPECT_NE(relay::ListenerThreadHandle.load(), nullptr);
  EXPECT_EQ(WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kRelayMessage), 0);
  EXPECT_TRUE(window_->deliveries().empty());
}

// A stop given another pipe's name clears the module's relay but cannot reach
// its listener, which still waits on the first pipe. Either a restart
// meanwhile is refused, or it runs instead of the old listener; either way
// the later right stop leaves no relay behind: the pipe is gone and nothing
// more is delivered.
TEST_F(Relay, AStopWithTheWrongNameLeavesNoRelayThatTheRightStopCannotEnd) {
  start();
  // Listening, so that the wrong stop finds the listener waiting for a client.
  ASSERT_TRUE(eventually([&] { return os::WaitNamedPipeW(pipe_.c_str(), 50) != FALSE; }));
  wstring other = unique_pipe_name("other");
  EXPECT_EQ(EndWaitPrnPipe(other.c_str()), 1);
  int restarted = WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kRelayMessage);
  EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
  running_ = false;
  EXPECT_TRUE(eventually([&] { return pipe_gone(pipe_); })) << "restart returned " << restarted;
  expect_nothing_left();
  EXPECT_TRUE(window_->deliveries().empty());

  start();  // and the relay can start again
  auto got = exchange({make_record(2, 12)});
  EXPECT_EQ(got.size(), 1u);
}

// Two threads start at once, 200 times: one start wins, the other returns 0
// and its listener ends by itself; after each stop nothing is left.
TEST_F(Relay, OfTwoStartsAtOnceOnlyOneRuns) {
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> ready{0};
    int results[2] = {-1, -1};
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; i++)
      starters.emplace_back([&, i] {
        ready++;
        while (ready < 2) std::this_thread::yield();
        results[i] = WaitForPrnPipe(pipe_.c_str(), window_->hwnd(), kRelayMessage);
      });
    for (auto& t : starters) t.join();
    ASSERT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
    // The stop record as a client writes it ends the listener without the
    // stop request's second of grace; the stop then only clears the handle.
    {
      client_pipe pipe = connect_client(pipe_);
      ASSERT_TRUE(pipe.valid());
      ASSERT_TRUE(write_message(pipe.get(), stop_record()));
      expect_disconnected(pipe.get());
    }
    ASSERT_TRUE(eventually([&] { return pipe_gone(pipe_); }));
    EXPECT_EQ(EndWaitPrnPipe(pipe_.c_str()), 1);
    ASSERT_TRUE(eventually([&] { return OpenResources::now() == before_; }))
        << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(before_);
  }
  EXPECT_TRUE(window_->deliveries().empty());
}

// A client that opened the instance before the listener's first
// ConnectNamedPipe makes that call report ERROR_PIPE_CONNECTED, or
// ERROR_NO_DATA when it has already written and left: either way the relay
// serves and goes on listening.
TEST_F(Relay, AClientThatCameBeforeTheFirstAcceptDoesNotEndTheRelay) {
  for (DWORD error : {DWORD(ERROR_PIPE_CONNECTED), DWORD(ERROR_NO_DATA)}) {
    SCOPED_TRACE(error);
    size_t seen = window_->deliveries().size();
    os::seam::arm(1, error, os::Call::ConnectNamedPipe);
    start();
    // The injected result names a client that is not really there, so the
    // first handler may find the instance empty and disconnect it just as our
    // client gets in: that record may be lost. What counts is that the relay
    // goes on listening and the next record arrives.
    bool delivered = false;
    for (int attempt = 0; attempt < 5 && !delivered; attempt++)
      delivered = send_messages(pipe_, {make_record(3, 10)}) && window_->wait_for(seen + 1, std::chrono::seconds(3));
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(os::seam::fired());
    os::seam::disarm();
    EXPECT_EQ(window_->deliveries().back().record, make_record(3, 10));
    stop();
    expect_nothing_left();
  }
}

TEST_F(Relay, HandlerThreadThatCannotStartEndsTheListener) {
  start();
  os::seam::arm(1, 0, os::Call::CreateThread);
  client_pipe pipe = connect_client(pipe_);
  ASSERT_TRUE(pipe.valid());
  write_message(pipe.get(), make_record(1, 10));
  expect_disconnected(pipe.get());
  EXPECT_TRUE(os::seam::fired());
  os::seam::disarm();
  EXPECT_TRUE(window_->deliveries().empty());
}

// ---- The driver side in a process of its own ---------------------------------------

PRN_PEER(driver_side) {
  wstring name = warg(argv[0]);
  if (!send_messages(name, {make_record(2, 100, 1)})) return 10;
  client_pipe pipe = connect_client(name);
  if (!write_message(pipe.get(), make_record(7, 20, 2)) || !write_message(pipe.get(), pattern(30, 3))) return 11;
  ReadResult reply = read_message(pipe.get(), kRecordSize + 1);
  if (reply.error || reply.bytes.size() != kRecordSize || reply.bytes[0] != 'O' || reply.bytes[1] != 'K') return 12;
  pipe.reset();
  Bytes bulk = pattern(2 * 1024 * 1024 + 17, 4);
  std::vector<Bytes> messages{make_record(8, 20, 5), length_word(DWORD(bulk.size()))};
  for (auto& c : chunks(bulk, 65536)) messages.push_back(c);
  if (!send_messages(name, messages)) return 13;
  return 0;
}

TEST_F(Relay, ServesADriverSideProcess) {
  window_->respond_with([](const Bytes&, uint8_t* reply) {
    reply[0] = 'O';
    reply[1] = 'K';
  });
  start();
  EXPECT_EQ(run_peer("driver_side", {arg(pipe_)}), 0);
  ASSERT_TRUE(window_->wait_for(3));
  auto got = window_->deliveries();
  // A sent record overtakes a posted one the window has not taken yet, as
  // Win32 hands sent messages over first: compare in the order of the kinds.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.record[0] < b.record[0]; });
  EXPECT_EQ(got[0].record, make_record(2, 100, 1));
  EXPECT_EQ(got[1].record, make_record(7, 20, 2));
  EXPECT_EQ(got[2].record, make_record(8, 20, 5));
  EXPECT_TRUE(got[2].bulk == pattern(2 * 1024 * 1024 + 17, 4));
}

}  // namespace
}  // namespace prn::test
