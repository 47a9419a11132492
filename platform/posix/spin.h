// A short look before sleeping. A relay record is a chain of hand-offs
// between threads (listener, handler, window), each of which used to fall
// asleep microseconds before the other side woke it: every such sleep costs
// a futex wait, a wake and a switch, 5-7 us of scheduling each. Looking for
// the condition a few microseconds first takes most of them off the path.
//
// Bounded, and only where it can pay: never on a machine (or affinity mask)
// of one CPU, where the other side cannot run while we look; and never while
// the machine has no CPU to spare (more runnable threads than CPUs, see
// spare_cpu()), where looking would only take time from the thread we wait
// for.
#pragma once

#include <cstdint>
#include <ctime>

namespace prn::posix {

// Whether a spin may help now: more than one CPU for us, and, as last seen
// (refreshed at most every few milliseconds), fewer runnable threads on the
// machine than CPUs.
bool spare_cpu();

namespace detail {
inline int64_t spin_clock_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace detail

// Looks at `ready` for up to `budget_us` microseconds; true as soon as it
// holds. The caller sleeps as before when it returns false.
template <class Ready>
bool spin_until(Ready&& ready, int budget_us) {
  if (!spare_cpu()) return false;
  const int64_t end = detail::spin_clock_ns() + int64_t{budget_us} * 1000;
  for (unsigned i = 1;; i++) {
    if (ready()) return true;
    detail::cpu_relax();
    if ((i & 31) == 0 && detail::spin_clock_ns() >= end) return ready();
  }
}

}  // namespace prn::posix
