// Win32 threads over POSIX threads.
//
// The relay starts one thread per connection, so starting a thread has to be
// cheap: a Win32 thread runs on a pooled OS thread when one is idle, and a
// finished thread's OS thread waits a while for the next routine instead of
// exiting. What a routine can observe is kept as on Windows: a thread id of
// its own, last error 0, normal priority, and (through release_thread_state)
// no windows or queue left over from the routine before it.
#include "handle_table.h"
#include "shared.h"
#include "spin.h"
#include "sync_io.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <condition_variable>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace prn::posix {
namespace {

// Thread ids: multiples of 4 like Windows', never 0, never reused within the
// process, so a stale id can never name a later thread.
std::atomic<DWORD> g_next_id{4};
DWORD next_thread_id() {
  DWORD id;
  do id = g_next_id.fetch_add(4, std::memory_order_relaxed);
  while (id == 0);
  return id;
}
thread_local DWORD t_thread_id = 0;

// ExitThread and FreeLibraryAndExitThread leave the routine by jumping back
// to the start of the Win32 thread, as Windows ends a thread without
// unwinding its frames. Null on threads that CreateThread did not start.
thread_local std::jmp_buf* t_exit_point = nullptr;
thread_local DWORD t_exit_code = 0;
// Released once the routine's frames are left: the library whose code they
// were may go with it.
thread_local HMODULE t_free_on_exit = nullptr;

pid_t os_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Win32 levels to nice offsets from the process's own nice value. Lowering
// is always allowed; raising needs privileges that we do not ask for, so it
// is tried and silently left when refused.
constexpr struct {
  int level;
  int nice_offset;
} kLevels[] = {
    {THREAD_PRIORITY_IDLE, 19},        {THREAD_PRIORITY_LOWEST, 10}, {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},       {THREAD_PRIORITY_ABOVE_NORMAL, -5},
    {THREAD_PRIORITY_HIGHEST, -10},    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

bool level_known(int level, int* nice_offset) {
  for (const auto& l : kLevels)
    if (l.level == level) {
      *nice_offset = l.nice_offset;
      return true;
    }
  return false;
}

int clamp_nice(int n) { return n < -20 ? -20 : n > 19 ? 19 : n; }

// The nice value every pooled OS thread starts a routine with.
int base_nice() {
  static const int base = [] {
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, 0);
    return errno ? 0 : n;
  }();
  return base;
}

// Applies a level to one OS thread; false when the kernel refused.
bool apply_level(pid_t tid, int level) {
  int offset = 0;
  if (!level_known(level, &offset)) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), clamp_nice(base_nice() + offset)) == 0;
}

// How long a wait for a thread's end looks before it sleeps.
constexpr int kJoinSpinUs = 50;

class ThreadObject final : public Object {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : start_(start), parameter_(parameter), id_(next_thread_id()), suspend_count_(suspended ? 1 : 0) {}

  Kind kind() const override { return Kind::thread; }

  DWORD wait(DWORD milliseconds) override {
    // The relay's listener waits for each handler, which is often about to end.
    if (milliseconds != 0 && spin_until([&] { return ended_flag_.load(std::memory_order_acquire); }, kJoinSpinUs))
      return WAIT_OBJECT_0;
    std::unique_lock lock(mutex_);
    if (milliseconds == INFINITE) {
      changed_.wait(lock, [&] { return ended_; });
      return WAIT_OBJECT_0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return changed_.wait_until(lock, deadline, [&] { return ended_; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  DWORD id() const { return id_; }

  DWORD resume() {
    std::lock_guard lock(mutex_);
    DWORD previous = suspend_count_;
    if (suspend_count_ > 0 && --suspend_count_ == 0) changed_.notify_all();
    return previous;
  }

  void set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
    if (running_tid_) apply_level(running_tid_, level);
  }
  int level() {
    std::lock_guard lock(mutex_);
    return level_;
  }

  DWORD exit_code() {
    std::lock_guard lock(mutex_);
    return ended_ ? exit_code_ : STILL_ACTIVE;
  }

  // Runs on the OS thread that carries this Win32 thread, up to its end but
  // without making it known (finish() does). Returns whether the routine
  // changed the OS thread's priority in a way we could not undo.
  bool run() {
    pid_t tid = os_tid();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return suspend_count_ == 0; });
      running_tid_ = tid;
      if (level_ != THREAD_PRIORITY_NORMAL) apply_level(tid, level_);
    }
    t_thread_id = id_;
    SetLastError(0);
    {
      std::lock_guard lock(mutex_);
      io_ = &own_io_slot();
    }
    DWORD code = run_routine();
    {
      std::lock_guard lock(mutex_);
      io_ = nullptr;
    }
    release_thread_state();
    if (HMODULE module = t_free_on_exit) {
      t_free_on_exit = nullptr;
      FreeLibrary(module);
    }
    bool tainted = false;
    {
      std::lock_guard lock(mutex_);
      running_tid_ = 0;
      errno = 0;
      int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno == 0 && now != base_nice())
        tainted = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), base_nice()) != 0;
      exit_code_ = code;
    }
    t_thread_id = 0;
    return tainted;
  }

  // Ends the synchronous call the thread waits in; false when there is none.
  bool cancel_io() {
    std::lock_guard lock(mutex_);
    return io_ && prn::posix::cancel_io(*io_);
  }

  // The thread has ended: waiters go, the exit code shows.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      ended_flag_.store(true, std::memory_order_release);
    }
    changed_.notify_all();  // outside the lock, so woken waiters do not block on it at once
  }

 private:
  // The routine, or what ExitThread gave; nothing of the routine's frames
  // is used after a jump back here.
  DWORD run_routine() {
    std::jmp_buf exit_point;
    if (setjmp(exit_point)) {
      t_exit_point = nullptr;
      return t_exit_code;
    }
    t_exit_point = &exit_point;
    DWORD code = start_(parameter_);
    t_exit_point = nullptr;
    return code;
  }

  const LPTHREAD_START_ROUTINE start_;
  const LPVOID parameter_;
  const DWORD id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  DWORD suspend_count_;
  int level_ = THREAD_PRIORITY_NORMAL;
  pid_t running_tid_ = 0;
  IoSlot* io_ = nullptr;  // the OS thread's slot while the routine runs
  bool ended_ = false;
  std::atomic<bool> ended_flag_{false};  // ended_, for a look without the lock
  DWORD exit_code_ = 0;
};

// ---- Pool of OS threads ------------------------------------------------------

constexpr size_t kMaxIdle = 64;
constexpr auto kIdleLinger = std::chrono::seconds(20);
// How long a finished OS thread looks for the next routine before it sleeps
// (a relay starts the next handler about a record's time after the last).
constexpr int kIdleSpinUs = 100;

struct Worker {
  size_t stack_size;  // what the OS thread was created with
  std::shared_ptr<ThreadObject> job;
  std::atomic<bool> has_job{false};  // job is set, for a look without the lock
  std::condition_variable wake;
};

struct Pool {
  std::mutex mutex;
  std::vector<Worker*> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: workers may outlive static destruction
  return *p;
}

// Puts the worker on the idle list; false when the pool has enough.
bool enlist(Worker* w) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle.size() >= kMaxIdle) return false;
  p.idle.push_back(w);
  return true;
}

// Waits on the idle list for the next routine; false when the worker should
// end instead, and is then off the list.
bool park(Worker* w) {
  Pool& p = pool();
  spin_until([&] { return w->has_job.load(std::memory_order_acquire); }, kIdleSpinUs);
  std::unique_lock lock(p.mutex);
  if (w->wake.wait_for(lock, kIdleLinger, [&] { return w->job != nullptr; })) return true;
  for (size_t i = 0; i < p.idle.size(); i++)
    if (p.idle[i] == w) {
      p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return false;
}

void* worker_main(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  for (;;) {
    std::shared_ptr<ThreadObject> job;
    {
      std::lock_guard lock(pool().mutex);
      job = std::move(w->job);
      w->has_job.store(false, std::memory_order_relaxed);
    }
    // Back on the idle list before the end is known, so that whoever starts
    // a thread on seeing this one end finds this OS thread free, rather than
    // starting another that then idles as a spare.
    bool kept = !job->run() && enlist(w);
    job->finish();
    job.reset();
    if (!kept || !park(w)) break;
  }
  delete w;
  return nullptr;
}

// Hands the thread to an idle OS thread whose stack is large enough.
bool hand_to_idle(const std::shared_ptr<ThreadObject>& t, size_t stack_needed) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  for (size_t i = p.idle.size(); i-- > 0;) {
    Worker* w = p.idle[i];
    if (w->stack_size < stack_needed) continue;
    p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
    w->job = t;
    w->has_job.store(true, std::memory_order_release);
    w->wake.notify_one();
    return true;
  }
  return false;
}

size_t default_stack_size() {
  static const size_t size = [] {
    size_t s = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    return s ? s : size_t{8} << 20;
  }();
  return size;
}

DWORD start_worker(const std::shared_ptr<ThreadObject>& t, size_t stack_size) {
  auto* w = new (std::nothrow) Worker{stack_size, t, {}};
  if (!w) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete w;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, worker_main, w);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete w;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Windows rounds the requested size up to whole pages and keeps at least the
// default; so do we. Absurd sizes fail instead of wrapping.
bool stack_size_for(SIZE_T requested, size_t* size) {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (requested > (size_t{1} << 40)) return false;
  size_t s = (requested + page - 1) / page * page;
  *size = s > default_stack_size() ? s : default_stack_size();
  return true;
}

std::shared_ptr<ThreadObject> thread_of(HANDLE h) { return lookup_as<ThreadObject>(h, Kind::thread); }

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id) {
  // Windows would start the thread and crash it on a null routine; refuse instead.
  if (!start) return fail(ERROR_INVALID_PARAMETER), nullptr;
  size_t stack = 0;
  if (!stack_size_for(stack_size, &stack)) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  auto t = std::shared_ptr<ThreadObject>(new (std::nothrow)
                                             ThreadObject(start, parameter, (flags & CREATE_SUSPENDED) != 0));
  if (!t) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  HANDLE h = insert_handle(t);
  if (!h) return nullptr;
  if (!hand_to_idle(t, stack)) {
    DWORD error = start_worker(t, stack);
    if (error != ERROR_SUCCESS) {
      remove_handle(h, Kind::thread);
      return fail(error), nullptr;
    }
  }
  if (thread_id) *thread_id = t->id();
  return h;
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  auto t = thread_of(thread);
  if (!t) return static_cast<DWORD>(-1);
  return t->resume();
}

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
  auto t = thread_of(thread);
  if (!t) return FALSE;
  int offset;
  if (!level_known(priority, &offset)) return fail(ERROR_INVALID_PARAMETER), FALSE;
  t->set_level(priority);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
  auto t = thread_of(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  return t->level();
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto t = thread_of(thread);
  if (!t) return FALSE;
  if (!exit_code) return fail(ERROR_INVALID_PARAMETER), FALSE;
  *exit_code = t->exit_code();
  return TRUE;
}

BOOL WINAPI CancelSynchronousIo(HANDLE thread) {
  auto t = thread_of(thread);
  if (!t) return FALSE;
  if (!t->cancel_io()) return fail(ERROR_NOT_FOUND), FALSE;
  return TRUE;
}

void WINAPI ExitThread(DWORD exit_code) {
  if (t_exit_point) {
    t_exit_code = exit_code;
    std::longjmp(*t_exit_point, 1);
  }
  // A thread of the OS's own (the main thread, std::thread).
  release_thread_state();
  if (HMODULE module = t_free_on_exit) {
    t_free_on_exit = nullptr;
    FreeLibrary(module);
  }
  ::pthread_exit(nullptr);
}

void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD exit_code) {
  t_free_on_exit = module;
  ExitThread(exit_code);
}

DWORD WINAPI GetCurrentThreadId(void) {
  // Threads that we did not start (the main thread, std::thread) get an id
  // on first use.
  if (t_thread_id == 0) t_thread_id = next_thread_id();
  return t_thread_id;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(::getpid()); }

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  auto o = lookup_handle(object, Kind::any);
  if (!o) return WAIT_FAILED;
  return o->wait(milliseconds);
}

void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) ::pause();
  }
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ULONGLONG WINAPI GetTickCount64(void) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

}  // extern "C"
