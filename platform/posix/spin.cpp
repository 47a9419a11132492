#include "spin.h"
#include "owned.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace prn::posix {
namespace {

constexpr int64_t kRefreshNs = 10 * 1000000;  // how long a look at the machine's load holds

int our_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Runnable threads on the machine right now: the fourth field of
// /proc/loadavg, "running/total". -1 when it cannot be read.
int runnable_now() {
  unique_fd fd(sys::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char text[128];
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  fd.reset();
  if (n <= 0) return -1;
  text[n] = 0;
  int fields = 0, running = -1;
  for (ssize_t i = 0; i < n; i++) {
    if (text[i] == ' ' && ++fields == 3) {
      running = 0;
      for (ssize_t j = i + 1; j < n && text[j] >= '0' && text[j] <= '9'; j++) running = running * 10 + (text[j] - '0');
      break;
    }
  }
  return running;
}

std::atomic<int64_t> g_looked_at{0};  // when the load was last read (0: never)
std::atomic<bool> g_spare{false};

}  // namespace

bool spare_cpu() {
  static const int cpus = our_cpus();
  static const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2 || online < 2) return false;
  const int64_t now = detail::spin_clock_ns();
  int64_t seen = g_looked_at.load(std::memory_order_relaxed);
  // One caller refreshes; the others go by what was last seen.
  if (now - seen >= kRefreshNs && g_looked_at.compare_exchange_strong(seen, now, std::memory_order_relaxed)) {
    const int running = runnable_now();
    g_spare.store(running >= 0 && running < online, std::memory_order_relaxed);
  }
  return g_spare.load(std::memory_order_relaxed);
}

}  // namespace prn::posix
