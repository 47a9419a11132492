// Events: manual and auto reset, how many waiters one set releases, set then
// reset, names and their case, access with OpenEventW, waiters in other
// processes.
#include "conformance/conformance.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

namespace prn::conformance {
namespace {

unique_event create(BOOL manual, BOOL initial, const wstring& name = {}) {
  return unique_event(CreateEventW(nullptr, manual, initial, name.empty() ? nullptr : name.c_str()));
}

// A created handle and the last error the call left (0 or ERROR_ALREADY_EXISTS).
std::string created(const unique_event& e) { return join(e ? "h=1" : "h=0", num("e", GetLastError())); }

// Time for waiters that said they are about to wait to be inside the wait:
// a manual-reset set and reset releases only those already waiting, so this
// is longer than the short "still blocked" probes.
constexpr DWORD kIntoWaitMs = 500;

std::string state(HANDLE e) { return wait(WaitForSingleObject(e, 0)); }
// Two probes in a row, in that order (a probe consumes an auto-reset set).
std::string states(HANDLE e) {
  std::string first = state(e);
  return join(first, state(e));
}

// Polls a count until it reaches `expected` (or the hang time-out passes),
// then gives stragglers a short while: what is printed is the count seen,
// never a time.
int settle(const std::function<int()>& count, int expected) {
  test::eventually([&] { return count() >= expected; }, std::chrono::seconds(10));
  Sleep(kBlockedMs);
  return count();
}

// ---- one process ----------------------------------------------------------------

void manual_reset() {
  unique_event e = create(TRUE, FALSE);
  report("fresh", state(e.get()));
  report("set", ok(SetEvent(e.get())));
  report("first_wait", state(e.get()));
  report("second_wait", state(e.get()));
  report("set_again", ok(SetEvent(e.get())));
  report("reset", ok(ResetEvent(e.get())));
  report("after_reset", state(e.get()));
  report("reset_again", ok(ResetEvent(e.get())));
  unique_event on = create(TRUE, TRUE);
  report("initially_set", states(on.get()));
}

void auto_reset() {
  unique_event e = create(FALSE, FALSE);
  report("fresh", state(e.get()));
  SetEvent(e.get());
  report("first_wait", state(e.get()));
  report("second_wait", state(e.get()));
  SetEvent(e.get());
  SetEvent(e.get());
  report("two_sets_no_waiter", states(e.get()));
  SetEvent(e.get());
  ResetEvent(e.get());
  report("set_reset_no_waiter", state(e.get()));
  unique_event on = create(FALSE, TRUE);
  report("initially_set", states(on.get()));
}

// Three threads wait on one event; the case does `sets` SetEvent calls (and
// a ResetEvent right after them if asked) and prints how many were released.
struct Waiters {
  static constexpr int kCount = 3;
  HANDLE event;
  std::atomic<int> released{0};
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<Thread>> threads;

  Waiters(HANDLE e, DWORD timeout) : event(e) {
    for (int i = 0; i < kCount; i++)
      threads.push_back(std::make_unique<Thread>([this, timeout] {
        started++;
        if (WaitForSingleObject(event, timeout) == WAIT_OBJECT_0) released++;
      }));
    test::eventually([&] { return started == kCount; });
    Sleep(kIntoWaitMs);
  }
  // Lets every waiter still blocked go, and waits for all of them.
  void finish() {
    for (int i = 0; i < kCount + 1 && released < kCount; i++) {
      SetEvent(event);
      Sleep(10);
    }
    for (auto& t : threads) t->join();
  }
};

void waiters_released_per_set() {
  struct Row {
    const char* name;
    BOOL manual;
    int sets;
    bool reset_after;
    int expected;  // only how long to wait for; the count seen is printed
  } const rows[] = {
      {"auto_one_set", FALSE, 1, false, 1},          {"auto_two_sets", FALSE, 2, false, 2},
      {"auto_three_sets", FALSE, 3, false, 3},       {"auto_two_sets_then_reset", FALSE, 2, true, 2},
      {"manual_set", TRUE, 1, false, 3},             {"manual_set_then_reset", TRUE, 1, true, 3},
  };
  for (const Row& r : rows) {
    unique_event e = create(r.manual, FALSE);
    Waiters w(e.get(), Thread::kHangMs);
    for (int i = 0; i < r.sets; i++) SetEvent(e.get());
    if (r.reset_after) ResetEvent(e.get());
    int seen = settle([&] { return w.released.load(); }, r.expected);
    std::string after = state(e.get());
    report(r.name, join(num("released", seen), "then", after));
    w.finish();
  }
}

// Two waiters without a time-out and two sets: both end.
void two_infinite_waiters_two_sets() {
  unique_event e = create(FALSE, FALSE);
  Waiters w(e.get(), INFINITE);
  SetEvent(e.get());
  SetEvent(e.get());
  int seen = settle([&] { return w.released.load(); }, 2);
  report(num("released", seen));
  w.finish();
}

// A thread that starts waiting after a manual-reset event was set and reset
// stays blocked.
void late_waiter_after_set_reset() {
  unique_event e = create(TRUE, FALSE);
  SetEvent(e.get());
  ResetEvent(e.get());
  report(wait(WaitForSingleObject(e.get(), kBlockedMs)));
}

void names() {
  wstring name = unique_name("ev");
  SetLastError(1234);
  unique_event a = create(TRUE, FALSE, name);
  report("create", created(a));
  SetLastError(1234);
  unique_event b = create(FALSE, TRUE, name);
  report("create_again", created(b));
  SetEvent(b.get());
  report("same_object", states(a.get()));  // still manual reset, not set by the second create
  ResetEvent(a.get());

  SetLastError(1234);
  unique_event c = create(TRUE, FALSE, upper_case(name));
  report("other_case", created(c));
  SetEvent(c.get());
  report("other_case_is_other_object", state(a.get()));

  SetLastError(1234);
  unique_event unnamed = create(TRUE, FALSE, wstring());
  report("unnamed", created(unnamed));
  SetLastError(1234);
  unique_event empty(CreateEventW(nullptr, TRUE, FALSE, W("").c_str()));
  report("empty_name", created(empty));

  a.reset();
  b.reset();
  report("gone_after_last_close", handle(unique_event(OpenEventW(SYNCHRONIZE, FALSE, name.c_str())).get()));
}

void open_event() {
  wstring name = unique_name("open");
  unique_event owner = create(TRUE, FALSE, name);
  report("missing", handle(unique_event(OpenEventW(EVENT_ALL_ACCESS, FALSE, unique_name("none").c_str())).get()));
  report("null_name", handle(unique_event(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr)).get()));
  struct Access {
    const char* name;
    DWORD access;
  } const masks[] = {
      {"all_access", EVENT_ALL_ACCESS},
      {"synchronize", SYNCHRONIZE},
      {"modify_state", EVENT_MODIFY_STATE},
      {"synchronize_modify", SYNCHRONIZE | EVENT_MODIFY_STATE},
      {"maximum_allowed", MAXIMUM_ALLOWED},
      {"generic_all", GENERIC_ALL},
      {"inheritable_all_access", EVENT_ALL_ACCESS},
  };
  for (const Access& m : masks) {
    ResetEvent(owner.get());
    BOOL inherit = std::string(m.name).rfind("inheritable", 0) == 0;
    unique_event e(OpenEventW(m.access, inherit, name.c_str()));
    if (!e) {
      report(m.name, handle(e.get()));
      continue;
    }
    std::string set = ok(SetEvent(e.get()));
    std::string waited = wait(WaitForSingleObject(e.get(), 0));
    std::string reset = ok(ResetEvent(e.get()));
    report(m.name, join("h=1", "set:", set, "wait:", waited, "reset:", reset));
  }
}

void bad_handles() {
  report("set_null", ok(SetEvent(nullptr)));
  report("reset_null", ok(ResetEvent(nullptr)));
  unique_thread t(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr));
  WaitForSingleObject(t.get(), Thread::kHangMs);
  report("set_thread_handle", ok(SetEvent(t.get())));
}

// ---- other processes ------------------------------------------------------------
// A child opens the event and its own ready and done events by name, tells
// it is about to wait, waits, and sets done when it was released.
int waiter_child(int argc, char** argv) {
  if (argc < 3) return 2;
  unique_event e(OpenEventW(SYNCHRONIZE, FALSE, warg(argv[0]).c_str()));
  unique_event ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, warg(argv[1]).c_str()));
  unique_event done(OpenEventW(EVENT_MODIFY_STATE, FALSE, warg(argv[2]).c_str()));
  if (!e || !ready || !done) return 10;
  SetEvent(ready.get());
  if (WaitForSingleObject(e.get(), 60000) != WAIT_OBJECT_0) return 1;
  SetEvent(done.get());
  return 0;
}

// Sets the named event (opened by name) `count` times.
int setter_child(int argc, char** argv) {
  if (argc < 2) return 2;
  unique_event e(OpenEventW(EVENT_MODIFY_STATE, FALSE, warg(argv[0]).c_str()));
  if (!e) return 10;
  for (int i = 0, n = std::atoi(argv[1]); i < n; i++) SetEvent(e.get());
  return 0;
}

struct ChildWaiters {
  static constexpr int kCount = 2;
  unique_event ready[kCount], done[kCount];
  test::Process children[kCount];

  explicit ChildWaiters(const wstring& event) {
    for (int i = 0; i < kCount; i++) {
      wstring r = unique_name("ready"), d = unique_name("done");
      ready[i] = create(TRUE, FALSE, r);
      done[i] = create(TRUE, FALSE, d);
      children[i] = start_child("events.waiter", {arg(event), arg(r), arg(d)});
    }
    for (auto& r : ready) WaitForSingleObject(r.get(), Thread::kHangMs);
    Sleep(kIntoWaitMs);
  }
  int released() {
    int n = 0;
    for (auto& d : done) n += WaitForSingleObject(d.get(), 0) == WAIT_OBJECT_0;
    return n;
  }
  std::string finish(HANDLE event) {
    for (int i = 0; i < kCount + 1 && released() < kCount; i++) {
      SetEvent(event);
      Sleep(10);
    }
    int failed = 0;
    for (auto& c : children) failed += c.wait() != 0;
    return num("children_failed", failed);
  }
};

void across_processes() {
  struct Row {
    const char* name;
    BOOL manual;
    int sets;
    bool reset_after;
    int expected;
  } const rows[] = {
      {"auto_one_set", FALSE, 1, false, 1},
      {"auto_two_sets", FALSE, 2, false, 2},
      {"manual_set_then_reset", TRUE, 1, true, 2},
  };
  for (const Row& r : rows) {
    wstring name = unique_name("xp");
    unique_event e = create(r.manual, FALSE, name);
    ChildWaiters w(name);
    for (int i = 0; i < r.sets; i++) SetEvent(e.get());
    if (r.reset_after) ResetEvent(e.get());
    int seen = settle([&] { return w.released(); }, r.expected);
    std::string after = state(e.get());
    report(r.name, join(num("released", seen), "then", after, w.finish(e.get())));
  }
}

// A waiter here, the sets from another process.
void set_from_other_process() {
  wstring name = unique_name("xs");
  unique_event e = create(FALSE, FALSE, name);
  std::atomic<int> released{0};
  Thread a([&] { released += WaitForSingleObject(e.get(), Thread::kHangMs) == WAIT_OBJECT_0; });
  Thread b([&] { released += WaitForSingleObject(e.get(), Thread::kHangMs) == WAIT_OBJECT_0; });
  Sleep(kBlockedMs);
  int code = start_child("events.setter", {arg(name), "2"}).wait();
  int seen = settle([&] { return released.load(); }, 2);
  report(join(num("child", code), num("released", seen)));
  for (int i = 0; i < 2 && released < 2; i++) SetEvent(e.get());
}

const Case kCases[] = {
    {"manual_reset", manual_reset},
    {"auto_reset", auto_reset},
    {"waiters_released_per_set", waiters_released_per_set},
    {"two_infinite_waiters_two_sets", two_infinite_waiters_two_sets},
    {"late_waiter_after_set_reset", late_waiter_after_set_reset},
    {"names", names},
    {"open_event", open_event},
    {"bad_handles", bad_handles},
    {"across_processes", across_processes},
    {"set_from_other_process", set_from_other_process},
};
const ChildMode kChildren[] = {
    {"waiter", waiter_child},
    {"setter", setter_child},
};
const AreaRegistration kArea{{"events", kCases, kChildren}};

}  // namespace
}  // namespace prn::conformance
