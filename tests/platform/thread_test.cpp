// Threads and waits as the relay uses them: a listener created suspended and
// resumed, a handler per connection waited for with a time-out, priorities,
// and handles that outlive their threads.
#include "support/support.h"

#include <atomic>
#include <set>
#include <vector>

namespace {

using namespace prn;
using prn::test::OpenResources;

// A thread routine that waits until released and then returns a chosen code.
struct Gate {
  HANDLE release = os::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> entered{0};
  std::atomic<DWORD> seen_id{0};
  std::atomic<bool> left{false};
  DWORD code = 0;
  ~Gate() { os::CloseHandle(release); }
  void open() { EXPECT_TRUE(os::SetEvent(release)); }
};

DWORD WINAPI gated(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->seen_id = os::GetCurrentThreadId();
  g->entered++;
  os::WaitForSingleObject(g->release, INFINITE);
  DWORD code = g->code;
  g->left = true;  // the last touch of *g
  return code;
}

DWORD WINAPI returns_param(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

DWORD exit_code(HANDLE thread) {
  DWORD code = 0xDEADu;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(Thread, RunsTheRoutineAndKeepsItsResultAfterItEnds) {
  OpenResources before = OpenResources::now();
  {
    Gate g;
    g.code = 4242;
    DWORD id = 0;
    HANDLE t = os::CreateThread(nullptr, 0, gated, &g, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(test::eventually([&] { return g.entered == 1; }));
    EXPECT_EQ(g.seen_id.load(), id);
    EXPECT_EQ(exit_code(t), static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(os::WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(os::WaitForSingleObject(t, 30), WAIT_TIMEOUT);
    g.open();
    EXPECT_EQ(os::WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // The handle stays usable until it is closed.
    EXPECT_EQ(os::WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(t), 4242u);
    EXPECT_TRUE(os::CloseHandle(t));
  }
  EXPECT_EQ(OpenResources::now(), before);
}

TEST(Thread, CreatedSuspendedRunsOnlyOnceResumed) {
  Gate g;
  HANDLE t = os::CreateThread(nullptr, 0, gated, &g, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os::WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  EXPECT_EQ(g.entered.load(), 0);
  EXPECT_EQ(exit_code(t), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(os::ResumeThread(t), 1u);  // the relay checks for exactly this
  ASSERT_TRUE(test::eventually([&] { return g.entered == 1; }));
  EXPECT_EQ(os::ResumeThread(t), 0u);  // running, not suspended
  g.open();
  EXPECT_EQ(os::WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(os::ResumeThread(t), 0u);  // ended
  EXPECT_TRUE(os::CloseHandle(t));
}

TEST(Thread, AcceptsEveryPriorityLevelOnRunningSuspendedAndEndedThreads) {
  const int valid[] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                       THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                       THREAD_PRIORITY_TIME_CRITICAL};
  const int invalid[] = {3, -3, 14, -14, 16, -16, 100, -100};
  Gate g;
  HANDLE suspended = os::CreateThread(nullptr, 0, gated, &g, CREATE_SUSPENDED, nullptr);
  HANDLE ended = os::CreateThread(nullptr, 0, returns_param, nullptr, 0, nullptr);
  ASSERT_NE(suspended, nullptr);
  ASSERT_NE(ended, nullptr);
  ASSERT_EQ(os::WaitForSingleObject(ended, 20000), WAIT_OBJECT_0);
  auto check = [&](HANDLE t, const char* what) {
    SCOPED_TRACE(what);
    for (int level : valid) {
      EXPECT_TRUE(os::SetThreadPriority(t, level)) << level;
      EXPECT_EQ(GetThreadPriority(t), level);
    }
    ASSERT_TRUE(os::SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
    for (int level : invalid) {
      os::SetLastError(0);
      EXPECT_FALSE(os::SetThreadPriority(t, level)) << level;
      EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << level;
    }
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);  // a refused level changes nothing
  };
  check(suspended, "suspended");
  EXPECT_EQ(os::ResumeThread(suspended), 1u);
  ASSERT_TRUE(test::eventually([&] { return g.entered == 1; }));
  check(suspended, "running");
  check(ended, "ended");
  g.open();
  EXPECT_EQ(os::WaitForSingleObject(suspended, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(os::CloseHandle(suspended));
  EXPECT_TRUE(os::CloseHandle(ended));
}

TEST(Thread, ClosingTheHandleOfARunningThreadDoesNotStopIt) {
  Gate g;
  HANDLE t = os::CreateThread(nullptr, 0, gated, &g, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(test::eventually([&] { return g.entered == 1; }));
  EXPECT_TRUE(os::CloseHandle(t));
  g.open();
  EXPECT_TRUE(test::eventually([&] { return g.left.load(); }));
}

// Threads started one after another (as the listener does per connection)
// and at once: each has its own id, a fresh last error and its own result.
DWORD WINAPI dirty_last_error(LPVOID p) {
  auto* seen = static_cast<std::atomic<DWORD>*>(p);
  seen->store(os::GetLastError());
  os::SetLastError(ERROR_ACCESS_DENIED);  // must not leak into the next thread
  return os::GetCurrentThreadId();
}

TEST(Thread, ManyThreadsOneAfterAnotherAndAtOnce) {
  OpenResources before = OpenResources::now();
  // An id is not reused while a handle keeps its thread object alive; once the
  // last handle is closed it may be (Wine reuses ids within a few hundred
  // threads), so every handle stays open until all ids have been compared.
  std::set<DWORD> ids;
  std::vector<HANDLE> ended;
  for (int i = 0; i < 200; i++) {
    std::atomic<DWORD> seen{0xFFFFFFFFu};
    DWORD id = 0;
    HANDLE t = os::CreateThread(nullptr, 0, dirty_last_error, &seen, 0, &id);
    ASSERT_NE(t, nullptr);
    ended.push_back(t);
    ASSERT_EQ(os::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), 0u) << "thread " << i;
    EXPECT_EQ(exit_code(t), id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  for (HANDLE t : ended) EXPECT_TRUE(os::CloseHandle(t));

  constexpr int kAtOnce = 32;
  std::vector<Gate> gates(kAtOnce);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kAtOnce; i++) {
    gates[i].code = static_cast<DWORD>(1000 + i);
    threads.push_back(os::CreateThread(nullptr, 0, gated, &gates[i], 0, nullptr));
    ASSERT_NE(threads.back(), nullptr);
  }
  std::set<DWORD> live;
  for (auto& g : gates) {
    ASSERT_TRUE(test::eventually([&] { return g.entered == 1; }));
    EXPECT_NE(g.seen_id.load(), 0u);
    live.insert(g.seen_id.load());
  }
  EXPECT_EQ(live.size(), static_cast<size_t>(kAtOnce));
  EXPECT_EQ(live.count(os::GetCurrentThreadId()), 0u);
  for (auto& g : gates) g.open();
  for (int i = 0; i < kAtOnce; i++) {
    EXPECT_EQ(os::WaitForSingleObject(threads[i], 20000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(threads[i]), static_cast<DWORD>(1000 + i));
    EXPECT_TRUE(os::CloseHandle(threads[i]));
  }
  gates.clear();
  EXPECT_EQ(OpenResources::now(), before);
}

TEST(Thread, CurrentThreadIdIsStableAndNonZero) {
  DWORD id = os::GetCurrentThreadId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(os::GetCurrentThreadId(), id);
}

// A stack size larger than the default is honoured.
DWORD WINAPI deep_stack(LPVOID) {
  volatile char big[2 << 20];
  for (size_t i = 0; i < sizeof big; i += 4096) big[i] = static_cast<char>(i);
  return big[4096];
}

TEST(Thread, HonoursALargerStackSizeAndRefusesAnImpossibleOne) {
  HANDLE t = os::CreateThread(nullptr, 4 << 20, deep_stack, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os::WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code(t), 0u);
  EXPECT_TRUE(os::CloseHandle(t));

  os::SetLastError(0);
  EXPECT_EQ(os::CreateThread(nullptr, SIZE_T{1} << 45, deep_stack, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(Thread, SleepSuspendsTheCaller) {
  ULONGLONG start = GetTickCount64();
  os::Sleep(60);
  EXPECT_GE(GetTickCount64() - start, 40u);  // only the lower bound is a fact
  os::Sleep(0);
}

// Handles that are null, closed or of another kind: the Windows failure
// result and ERROR_INVALID_HANDLE, never a crash.
TEST(Thread, RefusesBadHandles) {
  HANDLE event = os::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  // Closed last: Windows hands a closed handle's value to the next object.
  HANDLE closed = os::CreateThread(nullptr, 0, returns_param, nullptr, 0, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(os::WaitForSingleObject(closed, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(os::CloseHandle(closed));

  struct Case {
    const char* what;
    HANDLE h;
  } cases[] = {{"null", nullptr}, {"closed", closed}, {"event", event}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto expect_invalid = [](bool failed, const char* call) {
      EXPECT_TRUE(failed) << call;
      EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << call;
      os::SetLastError(0);
    };
    expect_invalid(os::ResumeThread(c.h) == static_cast<DWORD>(-1), "ResumeThread");
    expect_invalid(!os::SetThreadPriority(c.h, THREAD_PRIORITY_NORMAL), "SetThreadPriority");
    expect_invalid(GetThreadPriority(c.h) == THREAD_PRIORITY_ERROR_RETURN, "GetThreadPriority");
    DWORD code = 0;
    expect_invalid(!GetExitCodeThread(c.h, &code), "GetExitCodeThread");
    if (c.h != event) {
      expect_invalid(os::WaitForSingleObject(c.h, 0) == WAIT_FAILED, "WaitForSingleObject");
      expect_invalid(!os::CloseHandle(c.h), "CloseHandle");
    }
  }
  EXPECT_TRUE(os::CloseHandle(event));
}

}  // namespace
