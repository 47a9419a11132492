// Events: manual and auto reset, names (case-sensitive, shared across
// processes, gone with their last handle), access rights and bad handles.
#include "support/support.h"

#include <atomic>
#include <cstdlib>
#include <vector>

namespace {

using namespace prn;
using prn::test::OpenResources;
using prn::test::wstring;

constexpr DWORD kPeerWait = 20000;

TEST(Event, ManualAndAutoResetAfterEachInitialState) {
  struct Case {
    BOOL manual, initial;
  } cases[] = {{TRUE, FALSE}, {TRUE, TRUE}, {FALSE, FALSE}, {FALSE, TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    HANDLE e = os::CreateEventW(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(e, 0), c.initial ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(os::SetEvent(e));
    EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // Manual reset stays set for every wait; auto reset gave itself to the first.
    EXPECT_EQ(os::WaitForSingleObject(e, 10), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(os::SetEvent(e));
    ASSERT_TRUE(os::SetEvent(e));  // setting a set event counts once
    ASSERT_TRUE(os::ResetEvent(e));
    EXPECT_EQ(os::WaitForSingleObject(e, 10), WAIT_TIMEOUT);
    ASSERT_TRUE(os::ResetEvent(e));
    EXPECT_TRUE(os::CloseHandle(e));
  }
}

struct Waiters {
  HANDLE event;
  DWORD timeout = kPeerWait;
  std::atomic<int> started{0}, released{0};
};

DWORD WINAPI wait_once(LPVOID p) {
  auto* w = static_cast<Waiters*>(p);
  w->started++;
  DWORD r = os::WaitForSingleObject(w->event, w->timeout);
  if (r == WAIT_OBJECT_0) w->released++;
  return r;
}

// Starts waiter threads and returns once they have had ample time to block.
// Whether they are blocked yet does not change what a correct event does with
// sets that come later, except that sets made before any waiter blocks fold
// into one; the pause only keeps that from happening.
std::vector<HANDLE> start_waiters(Waiters& w, int count) {
  std::vector<HANDLE> threads;
  for (int i = 0; i < count; i++) {
    HANDLE t = os::CreateThread(nullptr, 0, wait_once, &w, 0, nullptr);
    EXPECT_NE(t, nullptr);
    if (t) threads.push_back(t);
  }
  EXPECT_TRUE(test::eventually([&] { return w.started == static_cast<int>(threads.size()); }));
  os::Sleep(200);
  return threads;
}

// Sets the event until every waiter is out (one set at a time, so none folds
// into another), then collects the threads.
void release_and_join(Waiters& w, std::vector<HANDLE>& threads) {
  for (size_t i = 0; i < threads.size() * 2 && w.released < static_cast<int>(threads.size()); i++) {
    int before = w.released;
    os::SetEvent(w.event);
    test::eventually([&] { return w.released > before; }, std::chrono::seconds(5));
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(os::WaitForSingleObject(t, kPeerWait), WAIT_OBJECT_0);
    os::CloseHandle(t);
  }
  threads.clear();
}

// Blocked waiters on other threads: one set releases one of them for an
// auto-reset event and all of them for a manual one.
TEST(Event, SetReleasesOneWaiterOrAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    constexpr int kWaiters = 4;
    Waiters w;
    w.event = os::CreateEventW(nullptr, manual, FALSE, nullptr);
    ASSERT_NE(w.event, nullptr);
    HANDLE threads[kWaiters];
    for (HANDLE& t : threads) {
      t = os::CreateThread(nullptr, 0, wait_once, &w, 0, nullptr);
      ASSERT_NE(t, nullptr);
    }
    ASSERT_TRUE(test::eventually([&] { return w.started == kWaiters; }));
    os::Sleep(50);  // let them block; the result does not depend on it
    ASSERT_TRUE(os::SetEvent(w.event));
    if (manual) {
      EXPECT_TRUE(test::eventually([&] { return w.released == kWaiters; }));
    } else {
      for (int i = 1; i <= kWaiters; i++) {
        EXPECT_TRUE(test::eventually([&] { return w.released == i; }));
        os::Sleep(20);
        EXPECT_EQ(w.released.load(), i);  // no more than one per set
        if (i < kWaiters) {
          ASSERT_TRUE(os::SetEvent(w.event));
        }
      }
    }
    for (HANDLE t : threads) {
      EXPECT_EQ(os::WaitForSingleObject(t, kPeerWait), WAIT_OBJECT_0);
      EXPECT_TRUE(os::CloseHandle(t));
    }
    EXPECT_TRUE(os::CloseHandle(w.event));
  }
}

// What a set releases is decided when it is made, waiter by waiter: a second
// set or a reset right behind it cannot take a release back or fold into it.
TEST(Event, EachSetReleasesTheWaitersBlockedWhenItIsMade) {
  struct Case {
    const char* what;
    BOOL manual;
    int waiters;
    DWORD timeout;
    const char* calls;  // s: SetEvent, r: ResetEvent, back to back
    int released;
  } cases[] = {
      {"auto, 3 waiters, set twice", FALSE, 3, kPeerWait, "ss", 2},
      {"auto, 3 waiters, set three times", FALSE, 3, kPeerWait, "sss", 3},
      {"auto, 2 INFINITE waiters, set twice", FALSE, 2, INFINITE, "ss", 2},
      {"auto, 2 waiters, set then reset", FALSE, 2, kPeerWait, "sr", 1},
      {"manual, 3 waiters, set then reset", TRUE, 3, kPeerWait, "sr", 3},
      {"manual, 2 INFINITE waiters, set, reset, set, reset", TRUE, 2, INFINITE, "srsr", 2},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
      Waiters w;
      w.timeout = c.timeout;
      w.event = os::CreateEventW(nullptr, c.manual, FALSE, nullptr);
      ASSERT_NE(w.event, nullptr);
      std::vector<HANDLE> threads = start_waiters(w, c.waiters);
      for (const char* call = c.calls; *call; call++) {
        EXPECT_TRUE(*call == 's' ? os::SetEvent(w.event) : os::ResetEvent(w.event));
      }
      EXPECT_TRUE(test::eventually([&] { return w.released == c.released; }));
      // Nothing was left over: an auto-reset event whose sets all went to
      // waiters, or a manual one reset last, is not signaled.
      EXPECT_EQ(os::WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
      if (c.manual) {
        ASSERT_TRUE(os::SetEvent(w.event));
      }
      release_and_join(w, threads);
      EXPECT_EQ(w.released.load(), c.waiters);
      EXPECT_TRUE(os::CloseHandle(w.event));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A waiter that gave up before the set takes nothing from the waiter that
// is still there.
TEST(Event, AWaiterThatTimedOutTakesNoSet) {
  Waiters brief, patient;
  brief.timeout = 30;
  brief.event = patient.event = os::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(brief.event, nullptr);
  std::vector<HANDLE> gone = start_waiters(brief, 2);
  std::vector<HANDLE> staying = start_waiters(patient, 1);
  for (HANDLE t : gone) {
    EXPECT_EQ(os::WaitForSingleObject(t, kPeerWait), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_TIMEOUT));
    os::CloseHandle(t);
  }
  ASSERT_TRUE(os::SetEvent(patient.event));
  EXPECT_TRUE(test::eventually([&] { return patient.released == 1; }));
  EXPECT_EQ(os::WaitForSingleObject(patient.event, 0), WAIT_TIMEOUT);
  release_and_join(patient, staying);
  EXPECT_EQ(brief.released.load(), 0);
  EXPECT_TRUE(os::CloseHandle(patient.event));
}

TEST(Event, NamedEventsAreSharedByNameCaseSensitively) {
  OpenResources before = OpenResources::now();
  wstring name = test::unique_name("ev");
  os::SetLastError(12345);
  HANDLE a = os::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);

  // Creating it again gives another handle to the same event; its own
  // arguments are ignored.
  HANDLE b = os::CreateEventW(nullptr, FALSE, TRUE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  HANDLE c = os::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(os::SetEvent(c));
  EXPECT_EQ(os::WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual: still set
  ASSERT_TRUE(os::ResetEvent(b));
  EXPECT_EQ(os::WaitForSingleObject(c, 0), WAIT_TIMEOUT);

  wstring other_case = name;
  other_case[0] = static_cast<WCHAR>(other_case[0] - 'a' + 'A');
  os::SetLastError(0);
  EXPECT_EQ(os::OpenEventW(EVENT_ALL_ACCESS, FALSE, other_case.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Closing one handle leaves the others working.
  EXPECT_TRUE(os::CloseHandle(a));
  ASSERT_TRUE(os::SetEvent(b));
  EXPECT_EQ(os::WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(os::CloseHandle(b));
  EXPECT_TRUE(os::CloseHandle(c));
  EXPECT_EQ(OpenResources::now(), before);
}

// A named event lives as long as a handle to it is open: afterwards the name
// is free and a new event of that name starts from its own arguments.
TEST(Event, NameEndsWithItsLastHandle) {
  wstring name = test::unique_name("ev");
  HANDLE a = os::CreateEventW(nullptr, TRUE, TRUE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(os::CloseHandle(a));
  os::SetLastError(0);
  EXPECT_EQ(os::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE b = os::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);
  EXPECT_EQ(os::WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(os::CloseHandle(b));
}

TEST(Event, OpenRefusesNullAndMissingNames) {
  os::SetLastError(0);
  EXPECT_EQ(os::OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  wstring name = test::unique_name("missing");
  const DWORD rights[] = {EVENT_ALL_ACCESS, EVENT_MODIFY_STATE, SYNCHRONIZE};
  for (DWORD access : rights) {
    os::SetLastError(0);
    EXPECT_EQ(os::OpenEventW(access, TRUE, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

// A handle can do what it was opened for: EVENT_MODIFY_STATE sets and
// resets, SYNCHRONIZE waits, generic rights map onto those, and
// MAXIMUM_ALLOWED gives all that the caller could have (everything, for an
// event of its own). A refused call changes nothing.
TEST(Event, HandlesHaveTheRightsTheyWereOpenedWith) {
  struct Case {
    const char* what;
    DWORD access;
    bool modify, wait;
  } cases[] = {
      {"EVENT_ALL_ACCESS", EVENT_ALL_ACCESS, true, true},
      {"EVENT_MODIFY_STATE", EVENT_MODIFY_STATE, true, false},
      {"SYNCHRONIZE", SYNCHRONIZE, false, true},
      {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, true, true},
      {"MAXIMUM_ALLOWED | SYNCHRONIZE", MAXIMUM_ALLOWED | SYNCHRONIZE, true, true},
      {"GENERIC_ALL", GENERIC_ALL, true, true},
      {"GENERIC_WRITE", GENERIC_WRITE, true, false},
      {"GENERIC_EXECUTE", GENERIC_EXECUTE, false, true},
      {"GENERIC_READ", GENERIC_READ, false, false},
      {"nothing", 0, false, false},
  };
  wstring name = test::unique_name("ev");
  HANDLE owner = os::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(owner, nullptr);
  auto expect_denied_unless = [](bool allowed) {
    if (!allowed) {
      EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = os::OpenEventW(c.access, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    os::SetLastError(0);
    EXPECT_EQ(os::SetEvent(h), c.modify ? TRUE : FALSE);
    expect_denied_unless(c.modify);
    EXPECT_EQ(os::WaitForSingleObject(owner, 0), c.modify ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    os::SetLastError(0);
    EXPECT_EQ(os::WaitForSingleObject(h, 0), c.wait ? (c.modify ? WAIT_OBJECT_0 : WAIT_TIMEOUT) : WAIT_FAILED);
    expect_denied_unless(c.wait);
    ASSERT_TRUE(os::SetEvent(owner));
    os::SetLastError(0);
    EXPECT_EQ(os::ResetEvent(h), c.modify ? TRUE : FALSE);
    expect_denied_unless(c.modify);
    EXPECT_EQ(os::WaitForSingleObject(owner, 0), c.modify ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    ASSERT_TRUE(os::ResetEvent(owner));
    EXPECT_TRUE(os::CloseHandle(h));
  }
  EXPECT_TRUE(os::CloseHandle(owner));
}

TEST(Event, LongNamesAndNamespaces) {
  wstring long_name = test::unique_name("long");
  long_name.insert(0, 1039 - long_name.size(), static_cast<WCHAR>('n'));
  HANDLE e = os::CreateEventW(nullptr, TRUE, FALSE, long_name.c_str());
  ASSERT_NE(e, nullptr);
  HANDLE same = os::OpenEventW(EVENT_ALL_ACCESS, FALSE, long_name.c_str());
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(os::SetEvent(same));
  EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(os::CloseHandle(same));
  EXPECT_TRUE(os::CloseHandle(e));

  // "Local\" is the namespace a plain name lives in.
  wstring name = test::unique_name("ns");
  HANDLE local = os::CreateEventW(nullptr, TRUE, FALSE, (test::W("Local\\") + name).c_str());
  ASSERT_NE(local, nullptr);
  HANDLE plain = os::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
  EXPECT_NE(plain, nullptr);
  if (plain) {
    EXPECT_TRUE(os::CloseHandle(plain));
  }
  EXPECT_TRUE(os::CloseHandle(local));

  os::SetLastError(0);
  EXPECT_EQ(os::CreateEventW(nullptr, TRUE, FALSE, (name + test::W("\\x")).c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // An empty name makes an unnamed event, and opens nothing.
  os::SetLastError(77);
  HANDLE unnamed = os::CreateEventW(nullptr, TRUE, FALSE, test::W("").c_str());
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);
  EXPECT_TRUE(os::CloseHandle(unnamed));
  EXPECT_EQ(os::OpenEventW(EVENT_ALL_ACCESS, FALSE, test::W("").c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Event, RefusesBadHandles) {
  HANDLE thread = os::CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(os::WaitForSingleObject(thread, kPeerWait), WAIT_OBJECT_0);
  // Closed last: Windows hands a closed handle's value to the next object.
  HANDLE closed = os::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(os::CloseHandle(closed));
  struct Case {
    const char* what;
    HANDLE h;
  } cases[] = {{"null", nullptr}, {"closed", closed}, {"thread", thread}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::SetLastError(0);
    EXPECT_FALSE(os::SetEvent(c.h));
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    os::SetLastError(0);
    EXPECT_FALSE(os::ResetEvent(c.h));
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  os::SetLastError(0);
  EXPECT_EQ(os::WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(os::CloseHandle(closed));
  EXPECT_TRUE(os::CloseHandle(thread));
}

// ---- Across processes --------------------------------------------------------

// Opens the named event as the relay does and sets it.
PRN_PEER(event_set) {
  if (argc < 1) return 2;
  wstring name = test::warg(argv[0]);
  HANDLE e = os::OpenEventW(EVENT_ALL_ACCESS, TRUE, name.c_str());
  if (!e) return 10 + static_cast<int>(os::GetLastError() % 100);
  int rc = os::SetEvent(e) ? 0 : 3;
  os::CloseHandle(e);
  return rc;
}

// Creates the named event, says so through a second one, and waits until
// another process sets it (exit 0) or the wait times out (exit 4). With
// "hold" it never lets go, for the test to kill it.
PRN_PEER(event_create_wait) {
  if (argc < 2) return 2;
  wstring name = test::warg(argv[0]);
  wstring ready = test::warg(argv[1]);
  bool hold = argc > 2 && std::string(argv[2]) == "hold";
  HANDLE e = os::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (!e) return 3;
  HANDLE r = os::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
  if (!r || !os::SetEvent(r)) return 5;
  os::CloseHandle(r);
  if (hold) os::Sleep(INFINITE);
  DWORD w = os::WaitForSingleObject(e, kPeerWait);
  os::CloseHandle(e);
  return w == WAIT_OBJECT_0 ? 0 : 4;
}

TEST(EventAcrossProcesses, AnotherProcessReleasesOurWaiter) {
  for (BOOL manual : {TRUE, FALSE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    wstring name = test::unique_name("Quorvane_EndDoc");
    HANDLE e = os::CreateEventW(nullptr, manual, FALSE, name.c_str());
    ASSERT_NE(e, nullptr);
    Waiters w;
    w.event = e;
    HANDLE waiter = os::CreateThread(nullptr, 0, wait_once, &w, 0, nullptr);
    ASSERT_NE(waiter, nullptr);
    ASSERT_TRUE(test::eventually([&] { return w.started == 1; }));
    EXPECT_EQ(test::run_peer("event_set", {test::arg(name)}), 0);
    EXPECT_EQ(os::WaitForSingleObject(waiter, kPeerWait), WAIT_OBJECT_0);
    EXPECT_EQ(w.released.load(), 1);
    EXPECT_EQ(os::WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(os::CloseHandle(waiter));
    EXPECT_TRUE(os::CloseHandle(e));
  }
}

// Starts event_create_wait and returns once the peer has created the event.
test::Process start_creator(const wstring& name, bool hold) {
  wstring ready_name = test::unique_name("ready");
  HANDLE ready = os::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  EXPECT_NE(ready, nullptr);
  std::vector<std::string> args{test::arg(name), test::arg(ready_name)};
  if (hold) args.push_back("hold");
  auto peer = test::Process::start_peer("event_create_wait", args);
  EXPECT_TRUE(peer.valid());
  EXPECT_EQ(os::WaitForSingleObject(ready, kPeerWait), WAIT_OBJECT_0);
  os::CloseHandle(ready);
  return peer;
}

// Opens an existing event, says so through a second one, and waits on it:
// exit 0 when released, 4 when the wait timed out. With "forever" it waits
// without a time-out, for the test to kill it while it waits.
PRN_PEER(event_open_wait) {
  if (argc < 2) return 2;
  HANDLE e = os::OpenEventW(SYNCHRONIZE, FALSE, test::warg(argv[0]).c_str());
  if (!e) return 3;
  HANDLE r = os::OpenEventW(EVENT_MODIFY_STATE, FALSE, test::warg(argv[1]).c_str());
  if (!r || !os::SetEvent(r)) return 5;
  os::CloseHandle(r);
  bool forever = argc > 2 && std::string(argv[2]) == "forever";
  DWORD w = os::WaitForSingleObject(e, forever ? INFINITE : kPeerWait);
  os::CloseHandle(e);
  return w == WAIT_OBJECT_0 ? 0 : 4;
}

// Starts waiters in other processes on an existing event and returns once
// each is about to wait (and has had ample time to block, as start_waiters).
std::vector<test::Process> start_waiting_peers(const wstring& name, int count, bool forever) {
  std::vector<test::Process> peers;
  for (int i = 0; i < count; i++) {
    wstring ready_name = test::unique_name("ready");
    HANDLE ready = os::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    EXPECT_NE(ready, nullptr);
    std::vector<std::string> args{test::arg(name), test::arg(ready_name)};
    if (forever) args.push_back("forever");
    peers.push_back(test::Process::start_peer("event_open_wait", args));
    EXPECT_TRUE(peers.back().valid());
    EXPECT_EQ(os::WaitForSingleObject(ready, kPeerWait), WAIT_OBJECT_0);
    os::CloseHandle(ready);
  }
  os::Sleep(300);
  return peers;
}

// The same decision across processes: each set or set-then-reset reaches
// every waiter it should, whichever process waits.
TEST(EventAcrossProcesses, EachSetReleasesTheWaitingProcessesItShould) {
  struct Case {
    const char* what;
    BOOL manual;
    const char* calls;
  } cases[] = {{"auto, set twice", FALSE, "ss"}, {"manual, set then reset", TRUE, "sr"}};
  for (const Case& c : cases) {
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
      wstring name = test::unique_name("ev");
      HANDLE e = os::CreateEventW(nullptr, c.manual, FALSE, name.c_str());
      ASSERT_NE(e, nullptr);
      auto peers = start_waiting_peers(name, 2, false);
      for (const char* call = c.calls; *call; call++) {
        EXPECT_TRUE(*call == 's' ? os::SetEvent(e) : os::ResetEvent(e));
      }
      for (auto& peer : peers) EXPECT_EQ(peer.wait(), 0);
      EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_TIMEOUT);
      EXPECT_TRUE(os::CloseHandle(e));
    }
  }
}

// A process killed while it waits takes no later set with it: the set goes
// to a waiter that is still there, or leaves the event signaled.
TEST(EventAcrossProcesses, AWaiterKilledWhileWaitingTakesNoSet) {
  wstring name = test::unique_name("ev");
  HANDLE e = os::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  auto killed = start_waiting_peers(name, 2, true);
  for (auto& peer : killed) {
    peer.kill();
    EXPECT_NE(peer.wait(), 0);
  }
  ASSERT_TRUE(os::SetEvent(e));
  EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // nobody waited: it was left signaled
  ASSERT_EQ(os::WaitForSingleObject(e, 0), WAIT_TIMEOUT);

  // The killed one waited longest; the set is for the one that still waits.
  auto dead = start_waiting_peers(name, 1, true);
  dead[0].kill();
  EXPECT_NE(dead[0].wait(), 0);
  auto live = start_waiting_peers(name, 1, false);
  ASSERT_TRUE(os::SetEvent(e));
  EXPECT_EQ(live[0].wait(), 0);
  EXPECT_EQ(os::WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(os::CloseHandle(e));
}

TEST(EventAcrossProcesses, WeReleaseAWaiterInAnotherProcess) {
  wstring name = test::unique_name("ev");
  auto peer = start_creator(name, false);
  HANDLE e = os::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(os::SetEvent(e));
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_TRUE(os::CloseHandle(e));
}

// A creator that dies takes its event with it: the name must not go on
// existing because of what the dead process left behind.
TEST(EventAcrossProcesses, NameOfADeadCreatorIsFree) {
  wstring name = test::unique_name("ev");
  auto peer = start_creator(name, true);
  HANDLE while_alive = os::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(while_alive, nullptr);
  if (while_alive) os::CloseHandle(while_alive);
  peer.kill();
  EXPECT_TRUE(test::eventually([&] {
    HANDLE h = os::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (h) os::CloseHandle(h);
    return h == nullptr && os::GetLastError() == static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
  }));
  HANDLE fresh = os::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);
  EXPECT_EQ(os::WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(os::CloseHandle(fresh));
}

}  // namespace
