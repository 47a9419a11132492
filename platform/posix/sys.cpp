// The system-call table behind sys.h and its fault seam.
#include "sys.h"

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace prn::posix::sys {
namespace seam {
namespace {

constexpr int kMaxErrors = 4;
// Unused places in errors are zero, so error_count tells how many entries count.
struct Row {
  const char* name;
  int errors[kMaxErrors];
  int error_count;
};
constexpr int count_of(std::initializer_list<int> errors) { return static_cast<int>(errors.size()); }
// The errors column of a row is a list in parentheses, so writing the macro's name before it makes
// a macro call. (EINTR, EIO) becomes {EINTR, EIO}, 2, which fills errors and error_count together.
// A list longer than kMaxErrors does not compile.
#define PRN_ERRORS_(...) {__VA_ARGS__}, count_of({__VA_ARGS__})
constexpr Row kRows[] = {
#define PRN_SYSCALL(kind, ret, name, params, args, real, fail, errors) {#name, PRN_ERRORS_ errors},
#include "syscalls.def"
#undef PRN_SYSCALL
};
#undef PRN_ERRORS_
constexpr int kCount = static_cast<int>(Syscall::count_);
static_assert(sizeof kRows / sizeof kRows[0] == kCount);

// Off outside a test: the one load every call pays.
constinit std::atomic<bool> g_active{false};
// kCount is no row's index, so with it no call is chosen to fail.
constinit std::atomic<int> g_only{kCount};
constinit std::atomic<long> g_fail_at{0};
constinit std::atomic<int> g_error{0};
constinit std::atomic<bool> g_fired{false};
constinit std::atomic<long> g_seen[kCount] = {};

}  // namespace

// The error to fail this call with, or 0.
inline int fault(Syscall call) {
  if (!g_active.load(std::memory_order_relaxed)) return 0;
  // fetch_add gives the count before this call; adding 1 numbers calls from 1, so a g_fail_at of 0
  // never matches. Each number goes to one call, even when threads race.
  long n = g_seen[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_only.load(std::memory_order_relaxed) != static_cast<int>(call) ||
      n != g_fail_at.load(std::memory_order_relaxed))
    return 0;
  g_fired.store(true, std::memory_order_release);
  return g_error.load(std::memory_order_relaxed);
}

// After arm(3, EINTR, Syscall::open), two opens go through, the third fails with EINTR and the
// fourth, numbered 4, goes through again.
void arm(long k, int error, Syscall only) {
  g_active.store(false, std::memory_order_relaxed);
  for (auto& s : g_seen) s.store(0, std::memory_order_relaxed);
  g_only.store(static_cast<int>(only), std::memory_order_relaxed);
  g_fail_at.store(k, std::memory_order_relaxed);
  g_error.store(error, std::memory_order_relaxed);
  g_fired.store(false, std::memory_order_relaxed);
  g_active.store(true, std::memory_order_release);
}
void count_calls() { arm(0, 0, Syscall::count_); }
// Leaves g_seen and g_fired as they are, so results can be read afterwards.
void disarm() {
  g_fail_at.store(0, std::memory_order_relaxed);
  g_only.store(kCount, std::memory_order_relaxed);
}
long calls_seen(Syscall call) {
  // As unsigned, a negative value becomes a large one, so a single comparison covers both ends.
  auto i = static_cast<unsigned>(call);
  return i < unsigned(kCount) ? g_seen[i].load(std::memory_order_relaxed) : 0;
}
bool fired() { return g_fired.load(std::memory_order_acquire); }
const char* name(Syscall call) {
  auto i = static_cast<unsigned>(call);
  return i < unsigned(kCount) ? kRows[i].name : "none";
}
// The span points into the static table and stays valid.
std::span<const int> errors(Syscall call) {
  auto i = static_cast<unsigned>(call);
  if (i >= unsigned(kCount)) return {};
  return {kRows[i].errors, static_cast<size_t>(kRows[i].error_count)};
}

}  // namespace seam

namespace {
// How each kind reports an injected failure.
#define PRN_FAIL_ERRNO(fail, error) (errno = (error), (fail))
// The call returns the error itself, as pthread functions do; errno and the row's fail value are
// not used.
#define PRN_FAIL_RESULT(fail, error) (error)

long real_futex(uint32_t* word, int op, uint32_t value, const struct timespec* time, uint32_t* other,
                uint32_t value3) {
  return ::syscall(SYS_futex, word, op, value, time, other, value3);
}
}  // namespace

// The fault is asked for before the real call, so an injected failure leaves nothing done that
// needs undoing.
#define PRN_SYSCALL(kind, ret, name, params, args, real, fail, errors) \
  ret name params {                                                   \
    if (int e = seam::fault(seam::Syscall::name)) return PRN_FAIL_##kind(fail, e); \
    return real args;                                                 \
  }
#include "syscalls.def"
#undef PRN_SYSCALL
#undef PRN_FAIL_ERRNO
#undef PRN_FAIL_RESULT

}  // namespace prn::posix::sys
