// What only our POSIX layer decides: how priorities map onto the OS thread,
// that a pooled OS thread never carries one routine's priority into the next,
// and how named events survive what a crashed process leaves behind.
#include "spoil.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace prn;
using prn::test::wstring;

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

DWORD WINAPI report_nice(LPVOID p) {
  *static_cast<int*>(p) = own_nice();
  return 0;
}

int nice_of_new_thread(int level) {
  int seen = 1000;
  HANDLE t = os::CreateThread(nullptr, 0, report_nice, &seen, CREATE_SUSPENDED, nullptr);
  EXPECT_NE(t, nullptr);
  EXPECT_TRUE(os::SetThreadPriority(t, level));
  EXPECT_EQ(os::ResumeThread(t), 1u);
  EXPECT_EQ(os::WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  os::CloseHandle(t);
  return seen;
}

TEST(PosixThread, LowerPrioritiesReachTheOsThreadAndStayWithTheirThread) {
  int base = own_nice();
  for (int round = 0; round < 3; round++) {
    EXPECT_GT(nice_of_new_thread(THREAD_PRIORITY_LOWEST), base < 19 ? base : 18);
    EXPECT_EQ(nice_of_new_thread(THREAD_PRIORITY_IDLE), 19);
    // The next routine, quite likely on the same OS thread, starts as normal.
    EXPECT_EQ(nice_of_new_thread(THREAD_PRIORITY_NORMAL), base);
  }
  // Raising needs privileges: it is recorded and succeeds without them.
  int raised = nice_of_new_thread(THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_LE(raised, base);
  EXPECT_EQ(nice_of_new_thread(THREAD_PRIORITY_NORMAL), base);
}

TEST(PosixThread, RefusesWhatWindowsWouldCrashOn) {
  os::SetLastError(0);
  EXPECT_EQ(os::CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  int seen = 0;
  HANDLE t = os::CreateThread(nullptr, 0, report_nice, &seen, 0, nullptr);
  ASSERT_NE(t, nullptr);
  os::WaitForSingleObject(t, 20000);
  EXPECT_FALSE(GetExitCodeThread(t, nullptr));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  os::CloseHandle(t);
}

DWORD WINAPI report_os_thread(LPVOID p) {
  *static_cast<pid_t*>(p) = static_cast<pid_t>(::syscall(SYS_gettid));
  return 0;
}

// A thread seen to end has handed its OS thread back to the pool already:
// the relay starts its next handler the moment the last one's end is seen,
// and that start must find the OS thread idle, not make a spare one. Each
// round also closes the handle (as the listener does) before the next start.
TEST(PosixThread, AThreadSeenToEndHasGivenItsOsThreadBack) {
  constexpr int kRounds = 300;
  std::vector<pid_t> carriers;
  for (int i = 0; i < kRounds; i++) {
    pid_t tid = 0;
    HANDLE t = os::CreateThread(nullptr, 0, report_os_thread, &tid, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os::WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    os::CloseHandle(t);
    carriers.push_back(tid);
  }
  // The first round may take any idle OS thread; every later one finds the
  // one that the round before gave back.
  int changes = 0;
  for (size_t i = 2; i < carriers.size(); i++) changes += carriers[i] != carriers[i - 1];
  EXPECT_EQ(changes, 0) << "later rounds ran on OS threads other than the one just given back";
}

struct Crowd {
  HANDLE event;
  std::atomic<int> started{0}, released{0};
};

DWORD WINAPI wait_in_crowd(LPVOID p) {
  auto* c = static_cast<Crowd*>(p);
  c->started++;
  DWORD r = os::WaitForSingleObject(c->event, 20000);
  if (r == WAIT_OBJECT_0) c->released++;
  return r;
}

// More waiters on one auto-reset event than it has waiter slots (128): those
// without one still get the sets that find no slot waiting, and none hangs.
TEST(PosixEvent, MoreWaitersThanSlotsAllGetReleased) {
  constexpr int kWaiters = 140;
  Crowd c;
  c.event = os::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(c.event, nullptr);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kWaiters; i++) {
    HANDLE t = os::CreateThread(nullptr, 0, wait_in_crowd, &c, 0, nullptr);
    ASSERT_NE(t, nullptr);
    threads.push_back(t);
  }
  ASSERT_TRUE(test::eventually([&] { return c.started == kWaiters; }));
  os::Sleep(100);
  for (int i = 1; i <= kWaiters; i++) {
    ASSERT_TRUE(os::SetEvent(c.event));
    ASSERT_TRUE(test::eventually([&] { return c.released >= i; })) << i;
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(os::WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    os::CloseHandle(t);
  }
  EXPECT_EQ(c.released.load(), kWaiters);
  EXPECT_EQ(os::WaitForSingleObject(c.event, 0), WAIT_TIMEOUT);
  os::CloseHandle(c.event);
}

// Beyond what a counted system string holds: a clear refusal rather than a
// name that silently aliases another.
TEST(PosixEvent, RefusesNamesBeyondTheSystemLimit) {
  wstring name(40000, static_cast<WCHAR>('n'));
  os::SetLastError(0);
  EXPECT_EQ(os::CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Files of events whose holders are gone (or that never were events) do not
// make a name exist, and a new event of that name starts from its arguments.
TEST(PosixEvent, LeftoverFilesDoNotMakeANameExist) {
  wstring name = test::unique_name("stale");
  HANDLE e = os::CreateEventW(nullptr, TRUE, TRUE, name.c_str());
  ASSERT_NE(e, nullptr);
  std::string dir = std::string(std::getenv("PRNRELAY_RUNTIME_DIR")) + "/events";
  std::vector<std::filesystem::path> files;
  for (auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::string copy = files[0].string() + ".saved";
  std::filesystem::copy_file(files[0], copy);
  ASSERT_TRUE(os::CloseHandle(e));
  EXPECT_FALSE(std::filesystem::exists(files[0]));  // the last handle took its file along

  // What a crash leaves: the file, still set, but nobody holding it.
  std::filesystem::rename(copy, files[0]);
  EXPECT_EQ(os::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The same with garbage in the file.
  int fd = ::open(files[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "garbage", 7), 7);
  ::close(fd);
  HANDLE fresh = os::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);
  EXPECT_EQ(os::WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(os::SetEvent(fresh));
  EXPECT_EQ(os::WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(os::CloseHandle(fresh));
}

}  // namespace

namespace {

std::string event_file(const std::string& name) {
  return std::string(std::getenv("PRNRELAY_RUNTIME_DIR")) + "/events/e-" + name;
}

// Has a named event open, with a thread waiting on it; once the event's
// file has been spoiled, sets it and sees it set: a process that has the
// event open lives on whatever is done to the file.
PRN_PEER(event_holder) {
  const std::string name = argv[0], ready = argv[1], spoiled = argv[2];
  const prn::test::wstring wide = prn::test::W(name);
  HANDLE h = os::CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
  if (!h) return 1;
  std::atomic<DWORD> waited{WAIT_FAILED};
  std::thread waiter([&] { waited = os::WaitForSingleObject(h, 30000); });
  { FILE* f = std::fopen(ready.c_str(), "w"); if (f) std::fclose(f); }
  while (::access(spoiled.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!os::SetEvent(h)) return 2;
  waiter.join();
  const bool ok = waited == WAIT_OBJECT_0 && os::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  os::CloseHandle(h);
  return ok ? 0 : 3;
}

}  // namespace

// Whatever another process of the user does to a named event's file
// (truncates it, overwrites it, removes it) crashes no process that has the
// event open; one that opens it afterwards is refused or finds it.
TEST(NamedEventFiles, ASpoiledFileCrashesNoHolder) {
  const prn::test::spoil::Spoiler cases[] = {prn::test::spoil::kTruncated, prn::test::spoil::kGarbage,
                                             prn::test::spoil::kRemoved};
  const std::string scratch = std::filesystem::path(std::getenv("PRNRELAY_RUNTIME_DIR")).parent_path();
  int round = 0;
  for (const prn::test::spoil::Spoiler& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "spoiled-event-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const std::string ready = scratch + "/event-ready-" + std::to_string(round);
    const std::string spoiled = scratch + "/event-spoiled-" + std::to_string(round++);
    prn::test::Process holder = prn::test::Process::start_peer("event_holder", {name, ready, spoiled});
    ASSERT_TRUE(holder.valid());
    ASSERT_TRUE(prn::test::eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    c.spoil(event_file(name));
    const prn::test::wstring wide = prn::test::W(name);
    HANDLE opened = os::OpenEventW(EVENT_ALL_ACCESS, FALSE, wide.c_str());
    if (opened) {
      os::CloseHandle(opened);
    } else {
      const DWORD e = os::GetLastError();
      EXPECT_TRUE(e == ERROR_INVALID_HANDLE || e == ERROR_FILE_NOT_FOUND) << e;
    }
    { FILE* f = std::fopen(spoiled.c_str(), "w"); if (f) std::fclose(f); }
    EXPECT_EQ(holder.wait(), 0) << "the holder sets its event and lives on";
    ::unlink(event_file(name).c_str());
  }
}
