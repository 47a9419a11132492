// Threads: suspended starts and resume counts, priorities, exit codes,
// waiting on a thread handle, the last error of each thread.
#include "conformance/conformance.h"

#include <atomic>

namespace prn::conformance {
namespace {

// What a started thread does: tell that it ran, wait to be let go, end with
// the given code.
struct Script {
  // Atomic because the started thread writes it while the case's thread reads it.
  std::atomic<int> ran{0};
  // Manual-reset and initially unsignaled: once set it stays set, so a thread that reaches its
  // wait after SetEvent still passes.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  // The thread waits on this handle and reads the script through a pointer, so a case waits for
  // the thread to end before its Script leaves scope.
  ~Script() { CloseHandle(go); }
};

// The wait is bounded by kHangMs, so a thread whose go is never set still ends, with the same
// code.
DWORD WINAPI scripted(LPVOID parameter) {
  auto* s = static_cast<Script*>(parameter);
  s->ran = 1;
  WaitForSingleObject(s->go, Thread::kHangMs);
  return s->code;
}

// ExitThread ends the thread where it is called, frames and all, with the
// code it gives; a module reference taken by address is given back with
// FreeLibraryAndExitThread, which ends the thread the same way.
void exit_from_inside() {
  // Static because a lambda passed as a thread procedure cannot capture; set back to 0 on entry so
  // that a repeated run starts afresh.
  static std::atomic<int> after{0};
  after = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // The inner lambda adds a frame between the thread procedure and ExitThread. If the call
        // returned, after would be 1 and the exit code 1 instead of 7.
        [] { ExitThread(7); }();
        after = 1;
        return 1;
      },
      nullptr, 0, nullptr);
  std::string ended = wait(WaitForSingleObject(t, Thread::kHangMs));
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  report("exit_thread", join(ended, num("code", code), num("after", after)));
  CloseHandle(t);

  HMODULE module = nullptr;
  // With the FROM_ADDRESS flag the second argument is an address inside the module, not a name.
  // The call adds a reference, which the thread below gives back.
  std::string got = ok(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                          reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&exit_from_inside)),
                                          &module));
  report("reference", join(got, num("module", module != nullptr)));
  t = CreateThread(
      nullptr, 0,
      [](LPVOID m) -> DWORD {
        // Code 9 tells this exit from a plain return, which would give 1.
        FreeLibraryAndExitThread(static_cast<HMODULE>(m), 9);
        return 1;
      },
      module, 0, nullptr);
  ended = wait(WaitForSingleObject(t, Thread::kHangMs));
  code = 0;
  GetExitCodeThread(t, &code);
  report("free_and_exit", join(ended, num("code", code)));
  CloseHandle(t);
  // A non-null start value, so that "cleared" can only come from the call with bad flags writing
  // null.
  HMODULE unused = reinterpret_cast<HMODULE>(1);
  report("no_out", ok(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, nullptr)));
  std::string r = ok(GetModuleHandleExW(0x40, nullptr, &unused));
  report("bad_flags", join(r, num("cleared", unused == nullptr)));
  // A null name without flags asks for the program's own module, and takes a reference that the
  // FreeLibrary below returns.
  r = ok(GetModuleHandleExW(0, nullptr, &unused));
  report("program", join(r, num("module", unused != nullptr)));
  if (unused) FreeLibrary(unused);
}

void create_suspended() {
  Script s;
  HANDLE t = CreateThread(nullptr, 0, scripted, &s, CREATE_SUSPENDED, nullptr);
  report(handle(t));
  // Gives a thread that wrongly started time to set ran before it is read.
  Sleep(kBlockedMs);
  report("ran_while_suspended", num("ran", s.ran));
  // ResumeThread returns the suspend count from before the call: 1 for the suspended start, then 0
  // for the thread already running.
  DWORD first = ResumeThread(t);
  DWORD again = ResumeThread(t);
  report("resume", join(num("first", first), num("again", again)));
  SetEvent(s.go);
  std::string ended = wait(WaitForSingleObject(t, Thread::kHangMs));
  report("ended", join(ended, num("ran", s.ran)));
  report("resume_ended", num("n", ResumeThread(t)));
  CloseHandle(t);
}

void exit_codes() {
  Script s;
  s.code = 42;
  HANDLE t = CreateThread(nullptr, 0, scripted, &s, 0, nullptr);
  DWORD code = 0;
  // go is not set yet, so the thread is still alive here and the code read is STILL_ACTIVE, 259.
  BOOL r = GetExitCodeThread(t, &code);
  report("running", join(ok(r), num("code", code)));
  SetEvent(s.go);
  WaitForSingleObject(t, Thread::kHangMs);
  // Cleared so that the 42 reported next must come from the second query.
  code = 0;
  r = GetExitCodeThread(t, &code);
  report("ended", join(ok(r), num("code", code)));
  CloseHandle(t);
}

// A thread handle is unsignaled while the thread runs and stays signaled
// after it ended.
void wait_on_handle() {
  Script s;
  HANDLE t = CreateThread(nullptr, 0, scripted, &s, 0, nullptr);
  report("running", wait(WaitForSingleObject(t, kBlockedMs)));
  SetEvent(s.go);
  report("ended", wait(WaitForSingleObject(t, Thread::kHangMs)));
  // A zero time-out only tests the state: the wait before it must not have used up the signal.
  report("again", wait(WaitForSingleObject(t, 0)));
  CloseHandle(t);
}

// Closing the handle does not stop the thread.
void close_handle_while_running() {
  Script s;
  // Once the thread handle is closed, this event is the only sign that the thread went on. Waiting
  // for it also keeps both and s in scope while the thread uses them.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Both {
    Script* s;
    HANDLE done;
  } both{&s, done};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* b = static_cast<Both*>(p);
        WaitForSingleObject(b->s->go, Thread::kHangMs);
        SetEvent(b->done);
        return 0;
      },
      &both, 0, nullptr);
  // Closed before go is set, so the thread cannot have got past its wait through that event yet.
  std::string closed = ok(CloseHandle(t));
  SetEvent(s.go);
  report(join(closed, wait(WaitForSingleObject(done, Thread::kHangMs))));
  CloseHandle(done);
}

void priorities() {
  struct Level {
    const char* name;
    int level;
  } const levels[] = {
      {"idle", THREAD_PRIORITY_IDLE},        {"lowest", THREAD_PRIORITY_LOWEST},
      {"below_normal", THREAD_PRIORITY_BELOW_NORMAL}, {"normal", THREAD_PRIORITY_NORMAL},
      {"above_normal", THREAD_PRIORITY_ABOVE_NORMAL}, {"highest", THREAD_PRIORITY_HIGHEST},
      {"time_critical", THREAD_PRIORITY_TIME_CRITICAL}, {"3", 3}, {"minus_3", -3}, {"6", 6},
      {"minus_7", -7}, {"16", 16}, {"100", 100}, {"minus_100", -100},
  };
  Script s;
  HANDLE t = CreateThread(nullptr, 0, scripted, &s, 0, nullptr);
  report("fresh", num("get", GetThreadPriority(t)));
  for (const Level& l : levels) {
    // Back to normal before each row, so a refused level reads as 0 and not as what the row before
    // it left.
    SetThreadPriority(t, THREAD_PRIORITY_NORMAL);
    BOOL r = SetThreadPriority(t, l.level);
    // A statement of its own, because the order in which join's arguments are evaluated is
    // unspecified and GetThreadPriority must come after this.
    std::string set = ok(r);
    report(l.name, join(set, num("get", GetThreadPriority(t))));
  }
  SetEvent(s.go);
  WaitForSingleObject(t, Thread::kHangMs);
  report("after_end", join(ok(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST))));
  CloseHandle(t);
}

// Each thread has its own last error, and a new thread starts with 0.
void last_error_per_thread() {
  SetLastError(1111);
  // 99 is neither the expected 0 nor one of the two error values set here, so it shows if the
  // thread never wrote fresh.
  DWORD fresh = 99, own = 0;
  Thread t([&] {
    fresh = GetLastError();
    SetLastError(2222);
    own = GetLastError();
  });
  t.join();
  report(join(num("fresh", fresh), num("own", own), num("creator", GetLastError())));
}

void thread_ids() {
  DWORD seen = 0, given = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        *static_cast<DWORD*>(p) = GetCurrentThreadId();
        return 0;
      },
      &seen, 0, &given);
  // The thread writes seen, so it must have ended before seen is compared.
  WaitForSingleObject(t, Thread::kHangMs);
  CloseHandle(t);
  report(join(num("given_is_seen", given == seen), num("differs_from_creator", seen != GetCurrentThreadId()),
              num("nonzero", seen != 0)));
}

// A value result and the last error it left, read in that order.
std::string value_and_error(const char* key, long long value) {
  // The value arrives already computed, so the call under test has been made by the time
  // GetLastError runs. Callers set the last error to 0 first; an e of 0 then means the call left
  // none.
  return join(num(key, value), num("e", GetLastError()));
}

void bad_handles() {
  SetLastError(0);
  int priority = GetThreadPriority(nullptr);
  report("get_priority_null", value_and_error("get", priority));
  SetLastError(0);
  DWORD n = ResumeThread(nullptr);
  // ResumeThread fails with the DWORD 0xFFFFFFFF; as a LONG it is reported as -1 instead of
  // 4294967295.
  report("resume_null", value_and_error("n", static_cast<LONG>(n)));
  report("wait_null", wait(WaitForSingleObject(nullptr, 0)));
  // A start value of 7 shows whether the failing call writes to its output.
  DWORD code = 7;
  BOOL r = GetExitCodeThread(nullptr, &code);
  report("exit_code_null", join(ok(r), num("code", code)));
  report("close_null", ok(CloseHandle(nullptr)));
  report("set_priority_null", ok(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL)));

  // An event is not a thread.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  priority = GetThreadPriority(event);
  report("get_priority_event", value_and_error("get", priority));
  report("set_priority_event", ok(SetThreadPriority(event, THREAD_PRIORITY_NORMAL)));
  SetLastError(0);
  n = ResumeThread(event);
  report("resume_event", value_and_error("n", static_cast<LONG>(n)));
  code = 7;
  r = GetExitCodeThread(event, &code);
  report("exit_code_event", join(ok(r), num("code", code)));
  CloseHandle(event);
}

const Case kCases[] = {
    {"create_suspended", create_suspended},
    {"exit_from_inside", exit_from_inside},
    {"exit_codes", exit_codes},
    {"wait_on_handle", wait_on_handle},
    {"close_handle_while_running", close_handle_while_running},
    {"priorities", priorities},
    {"last_error_per_thread", last_error_per_thread},
    {"thread_ids", thread_ids},
    {"bad_handles", bad_handles},
};
// The area name goes before each case name in the keys, as in "threads.exit_codes".
const AreaRegistration kArea{{"threads", kCases}};

}  // namespace
}  // namespace prn::conformance
