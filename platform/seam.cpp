// Fault seam and resource accounting shared by both legs.
//
// Kept free of the C runtime: the shipped DLL links this file too, where the
// seam stays disarmed and costs one relaxed atomic add per call.
#include "platform.h"

#include <atomic>

namespace prn::os::seam {
namespace {

// Numbers the calls that pass through should_fail and makes the one whose number was armed report
// failure. arm sets the target, the error and an optional filter to one kind of call, and restarts
// the counts; count_calls does the same without a target, to learn how many calls a run makes. The
// tally of open resources is separate, and arming or disarming leaves it alone.
constexpr long kUnarmed = 0;

constinit std::atomic<long> g_calls{0};
constinit std::atomic<long> g_fail_at{kUnarmed};
constinit std::atomic<int> g_only{static_cast<int>(Call::count_)};
constinit std::atomic<DWORD> g_error{0};
constinit std::atomic<bool> g_fired{false};
constinit std::atomic<long> g_open[static_cast<int>(Resource::count_)] = {};
constinit std::atomic<long> g_per_call[static_cast<int>(Call::count_)] = {};

// Indexed by Call, so the order in calls.def must match the enumerators.
constexpr const char* kNames[] = {
#define PRN_CALL(kind, ret, name, params, args, fail, err) #name,
#include "calls.def"
#undef PRN_CALL
};

}  // namespace

bool should_fail(Call call) {
  g_per_call[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
  int only = g_only.load(std::memory_order_relaxed);
  if (only != static_cast<int>(Call::count_) && only != static_cast<int>(call)) return false;
  long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  long at = g_fail_at.load(std::memory_order_relaxed);
  if (at == kUnarmed || n != at) return false;
  g_fired.store(true, std::memory_order_release);
  return true;
}

DWORD injected_error() { return g_error.load(std::memory_order_relaxed); }

void note(Resource resource, long delta) {
  g_open[static_cast<int>(resource)].fetch_add(delta, std::memory_order_relaxed);
}

void arm(long k, DWORD error, Call only_call) {
  g_fail_at.store(kUnarmed, std::memory_order_relaxed);
  g_only.store(static_cast<int>(only_call), std::memory_order_relaxed);
  g_error.store(error, std::memory_order_relaxed);
  g_fired.store(false, std::memory_order_relaxed);
  g_calls.store(0, std::memory_order_relaxed);
  for (auto& c : g_per_call) c.store(0, std::memory_order_relaxed);
  g_fail_at.store(k, std::memory_order_release);
}

// Leaves the counts and the fired state in place, so they can still be read afterwards.
void disarm() {
  g_fail_at.store(kUnarmed, std::memory_order_relaxed);
  g_only.store(static_cast<int>(Call::count_), std::memory_order_relaxed);
  g_error.store(0, std::memory_order_relaxed);
}

void count_calls(Call only_call) { arm(kUnarmed, 0, only_call); }

long calls_seen() { return g_calls.load(std::memory_order_relaxed); }
long calls_seen(Call call) {
  auto i = static_cast<unsigned>(call);
  return i < static_cast<unsigned>(Call::count_) ? g_per_call[i].load(std::memory_order_relaxed) : calls_seen();
}
bool fired() { return g_fired.load(std::memory_order_acquire); }
long open(Resource resource) { return g_open[static_cast<int>(resource)].load(std::memory_order_relaxed); }

const char* call_name(Call call) {
  auto i = static_cast<unsigned>(call);
  return i < static_cast<unsigned>(Call::count_) ? kNames[i] : "any";
}

}  // namespace prn::os::seam
