// Win32 events over futexes.
//
// An unnamed event is a small state record in this process. A named event is
// the same record in a sealed memfd, mapped shared, so that any process of
// the user can open, set and wait on it; its file below runtime_dir()/events
// says which processes hold the memfd (see EventFile).
//
// Who holds a named event is kept by the kernel, not by a counter in the
// file: every process that has it open holds a shared open-file-description
// lock on byte 0, which the kernel drops when the process dies. A file that
// nobody holds is stale (its last holder closed it or crashed), so a name
// exists exactly while some process holds a handle to it. Byte 1 is held
// exclusively while a process decides whether the event exists, sets it up,
// or tears it down, so those steps never interleave between processes.
//
// Every wake is decided when SetEvent runs, per waiter, as on Windows: a
// second set or a reset that follows at once cannot take it back.
//
// Manual reset: one word holds (generation << 1) | signaled. SetEvent bumps
// the generation and sets the bit; a waiter is released once the generation
// differs from the one it saw when it began, whatever happened to the bit
// since. The bump and the wake-up are one FUTEX_WAKE_OP, so a setter killed
// half-way has either released everyone or no one.
//
// Auto reset: each blocked waiter owns a slot; SetEvent hands the release to
// the oldest live waiter's slot (again bump and wake in one FUTEX_WAKE_OP), or
// leaves the event signaled when nobody waits. A waiter holds the robust
// mutex of its slot while it waits, so a waiter whose process died is seen
// (EOWNERDEAD) and skipped instead of swallowing a set. The state of a slot:
//
//   state     what moves it on
//   --------  ---------------------------------------------------------------
//   free      a waiter that finds the event unsignaled claims it: waiting
//   waiting   SetEvent picks it: released. Its waiter times out: free. Its
//             owner is found dead: free.
//   released  its waiter returns WAIT_OBJECT_0: free. (Its owner died after
//             the release: free again, once a waiter needs the slot.)
//
// The event lock (a robust mutex too) orders registration, set, reset and
// time-out; nothing below keeps a record half-changed across a crash in a
// way the next holder of the lock has to repair.
#include "futex.h"
#include "handle_table.h"
#include "owned.h"
#include "shared.h"
#include "sys.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prn::posix {
namespace {

constexpr DWORD kEventQueryState = 0x0001;
constexpr size_t kMaxName = 32767;  // what a counted system string can hold
constexpr uint32_t kMagic = 0x45565033;  // "EVP3": the record with waiter slots, in a memfd
// Auto-reset waiters that block at one time with a slot each; more wait
// without one (see wait_without_slot) until a slot frees.
constexpr uint32_t kSlots = 128;

enum SlotState : uint32_t { kFree = 0, kWaiting = 1, kReleased = 2 };

struct Slot {
  uint32_t state;  // futex word: SlotState
  uint32_t order;  // when its waiter began, for oldest-first release
  pthread_mutex_t owner;  // held by the waiting thread
};

// The record that every process maps, followed by the name's code units.
struct SharedEvent {
  uint32_t magic;
  uint32_t manual_reset;
  uint32_t word;            // manual: (generation << 1) | signaled; auto: signaled
  uint32_t next_order;      // auto: stamps the next slot claimed
  uint32_t slotless;        // auto: waiters without a slot
  uint32_t slot_news;       // auto: futex word of those, bumped when they should look again
  uint32_t name_length;
  uint32_t incarnation;  // random, as the event's file names it
  pthread_mutex_t lock;
  Slot slots[kSlots];
  WCHAR* name() { return reinterpret_cast<WCHAR*>(this + 1); }
};
static_assert(sizeof(SharedEvent) % alignof(WCHAR) == 0);

size_t mapping_size(size_t name_length) { return sizeof(SharedEvent) + name_length * sizeof(WCHAR); }

std::atomic_ref<uint32_t> atomic(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

bool init_mutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(&a, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

// Fresh state of a record (all of it zero before).
bool init_shared(SharedEvent* s, bool manual, bool initial, bool shared) {
  s->manual_reset = manual;
  s->word = initial ? 1 : 0;
  if (!init_mutex(&s->lock, shared)) return false;
  for (Slot& slot : s->slots)
    if (!init_mutex(&slot.owner, shared)) return false;
  return true;
}

// How long a call waits for a lock that another process may hold (the
// event's mutex, or the byte of its file that guards set-up and tear-down).
// Those are held for moments; a process that holds one for longer is not
// allowed to hang calls that Windows answers at once: they fail with
// ERROR_LOCK_VIOLATION instead.
constexpr long kLockWaitMs = 1000;

timespec deadline_after(DWORD milliseconds);

// Takes a robust mutex whose last owner may have died; nothing it guards is
// left half-changed, so taking it over needs no repair. False when another
// holds it beyond kLockWaitMs.
bool take(pthread_mutex_t* m) {
  int r = pthread_mutex_trylock(m);
  if (r == EBUSY) {
    // The deadline is on the realtime clock, as timedlock (the one the
    // sanitizers know) has it; a clock step only moves a bound of moments.
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kLockWaitMs / 1000;
    deadline.tv_nsec += (kLockWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
    do r = pthread_mutex_timedlock(m, &deadline);
    while (r == EINTR);
  }
  if (r == EOWNERDEAD) r = pthread_mutex_consistent(m);
  return r == 0;
}

// Whether a thread holds the mutex. One that died holding it does not: its
// mutex is taken over and let go again.
bool held_by_live_owner(pthread_mutex_t* m) {
  int r = pthread_mutex_trylock(m);
  if (r == EBUSY) return true;
  if (r == EOWNERDEAD) pthread_mutex_consistent(m);
  if (r == 0 || r == EOWNERDEAD) pthread_mutex_unlock(m);
  return false;
}

timespec deadline_after(DWORD milliseconds) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// A record that this process holds: the memfd, and our mapping of it.
struct HeldRecord {
  unique_fd fd;
  unique_mapping mapping;  // declared last: unmapped before the memfd is closed
  SharedEvent* event() const { return mapping.get().as<SharedEvent>(); }
};

// ---- The state behind every handle of one event in this process ----------------

class EventState {
 public:
  // Unnamed; null when out of memory.
  static std::shared_ptr<EventState> make_unnamed(bool manual, bool initial) {
    auto* s = new (std::nothrow) SharedEvent{};
    if (!s) return nullptr;
    if (!init_shared(s, manual, initial, false)) {
      delete s;
      return nullptr;
    }
    auto state = std::shared_ptr<EventState>(new (std::nothrow) EventState(s));
    if (!state) delete s;
    return state;
  }
  // Named: takes over the record with our mapping of it, and the event's
  // file `fd`, whose holder lock is held and where this process is listed in
  // `listed` (-1: it is not). Taken only once constructed.
  EventState(HeldRecord&& record, unique_fd&& fd, std::string path, int listed)
      : shared_(record.event()), mapped_(true), mapping_(std::move(record.mapping)), fd_(std::move(fd)),
        path_(std::move(path)), state_fd_(std::move(record.fd)), listed_(listed) {}
  ~EventState();
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  bool set();
  bool reset();
  DWORD wait(DWORD milliseconds) {
    return shared_->manual_reset ? wait_manual(milliseconds) : wait_auto(milliseconds);
  }

 private:
  explicit EventState(SharedEvent* shared) : shared_(shared), mapped_(false) {}

  DWORD wait_manual(DWORD milliseconds);
  DWORD wait_auto(DWORD milliseconds);
  bool wait_without_slot(const timespec* deadline);
  bool take_signal() {
    uint32_t expected = 1;
    return atomic(shared_->word).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  Slot* claim_slot();
  void free_slot(Slot& slot);
  void tell_slotless();
  bool lock() { return take(&shared_->lock); }
  void unlock() { pthread_mutex_unlock(&shared_->lock); }

  SharedEvent* shared_;
  bool mapped_;
  unique_mapping mapping_;
  unique_fd fd_;
  std::string path_;
  unique_fd state_fd_;
  int listed_ = -1;
};

bool EventState::set() {
  if (!lock()) return false;
  SharedEvent& s = *shared_;
  if (s.manual_reset) {
    uint32_t w = atomic(s.word).load(std::memory_order_relaxed);
    futex_change_and_wake(&s.word, FUTEX_OP_ADD, (w & 1) ? 2 : 3, INT_MAX, mapped_);
    unlock();
    return true;
  }
  for (;;) {
    Slot* oldest = nullptr;
    uint32_t oldest_age = 0;
    for (Slot& slot : s.slots) {
      if (atomic(slot.state).load(std::memory_order_relaxed) != kWaiting) continue;
      uint32_t age = s.next_order - slot.order;
      if (!oldest || age > oldest_age) {
        oldest = &slot;
        oldest_age = age;
      }
    }
    if (!oldest) break;
    if (held_by_live_owner(&oldest->owner)) {
      futex_change_and_wake(&oldest->state, FUTEX_OP_SET, kReleased, 1, mapped_);
      unlock();
      return true;
    }
    free_slot(*oldest);  // its waiter died waiting
  }
  atomic(s.word).store(1, std::memory_order_release);
  tell_slotless();
  unlock();
  return true;
}

bool EventState::reset() {
  if (!lock()) return false;
  atomic(shared_->word).fetch_and(~1u, std::memory_order_acq_rel);
  unlock();
  return true;
}

DWORD EventState::wait_manual(DWORD milliseconds) {
  uint32_t& word = shared_->word;
  uint32_t first = atomic(word).load(std::memory_order_acquire);
  if (first & 1) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  timespec deadline = deadline_after(milliseconds);
  const timespec* until = milliseconds == INFINITE ? nullptr : &deadline;
  for (uint32_t seen = first;;) {
    long r = futex_wait_until(&word, seen, until, mapped_);
    bool timed_out = r != 0 && errno == ETIMEDOUT;
    seen = atomic(word).load(std::memory_order_acquire);
    if ((seen >> 1) != (first >> 1) || (seen & 1)) {
      // Released by a set since we began. Passing through the lock orders
      // what the setter wrote before it with what we do after.
      if (lock()) unlock();
      return WAIT_OBJECT_0;
    }
    if (timed_out) return WAIT_TIMEOUT;
  }
}

Slot* EventState::claim_slot() {
  SharedEvent& s = *shared_;
  for (int pass = 0; pass < 2; pass++) {
    for (Slot& slot : s.slots) {
      uint32_t state = atomic(slot.state).load(std::memory_order_relaxed);
      if (state != kFree) {
        // A released slot whose waiter died before it could free it.
        if (pass == 1 && state == kReleased && !held_by_live_owner(&slot.owner))
          atomic(slot.state).store(kFree, std::memory_order_relaxed);
        else
          continue;
      }
      int r = pthread_mutex_trylock(&slot.owner);
      if (r == EOWNERDEAD) r = pthread_mutex_consistent(&slot.owner);
      if (r != 0) continue;  // its last waiter is letting go of it this moment
      slot.order = s.next_order++;
      atomic(slot.state).store(kWaiting, std::memory_order_relaxed);
      return &slot;
    }
  }
  return nullptr;
}

// Lock held.
void EventState::free_slot(Slot& slot) {
  atomic(slot.state).store(kFree, std::memory_order_relaxed);
  tell_slotless();
}

// Lock held: waiters without a slot look again (a slot freed, or the event
// was left signaled).
void EventState::tell_slotless() {
  if (shared_->slotless) futex_change_and_wake(&shared_->slot_news, FUTEX_OP_ADD, 1, INT_MAX, mapped_);
}

// More waiters than slots: sleep until a slot frees or the event is left
// signaled, then try again from the start. Lock held on entry, released.
// False when the time is up.
bool EventState::wait_without_slot(const timespec* deadline) {
  SharedEvent& s = *shared_;
  s.slotless++;
  uint32_t seen = atomic(s.slot_news).load(std::memory_order_relaxed);
  unlock();
  long r = futex_wait_until(&s.slot_news, seen, deadline, mapped_);
  bool timed_out = r != 0 && errno == ETIMEDOUT;
  if (lock()) {
    s.slotless--;
    unlock();
  }
  return !timed_out;
}

DWORD EventState::wait_auto(DWORD milliseconds) {
  if (take_signal()) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  timespec deadline = deadline_after(milliseconds);
  const timespec* until = milliseconds == INFINITE ? nullptr : &deadline;
  Slot* slot = nullptr;
  while (!slot) {
    if (!lock()) return fail(ERROR_LOCK_VIOLATION), WAIT_FAILED;
    if (take_signal()) {
      unlock();
      return WAIT_OBJECT_0;
    }
    slot = claim_slot();
    if (slot) break;
    if (!wait_without_slot(until)) return take_signal() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  unlock();
  bool released = false;
  for (;;) {
    long r = futex_wait_until(&slot->state, kWaiting, until, mapped_);
    bool timed_out = r != 0 && errno == ETIMEDOUT;
    if (atomic(slot->state).load(std::memory_order_acquire) == kReleased) {
      released = true;
      break;
    }
    if (timed_out) break;
  }
  // Under the lock a time-out and a set cannot cross: either the set came
  // first and the wait is satisfied, or the slot is gone before any set looks.
  // The slot's mutex goes after its state, so a waiter that dies in between
  // leaves a free slot whose mutex the next claimer takes over.
  bool locked = lock();
  released = atomic(slot->state).load(std::memory_order_relaxed) == kReleased;
  free_slot(*slot);
  pthread_mutex_unlock(&slot->owner);
  if (locked) unlock();
  return released ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// ---- Named events: files, locks, and who holds them --------------------------

// With `wait`, tries again for up to kLockWaitMs while another holds the
// byte, then fails with EAGAIN; never blocks without end.
bool lock_byte(int fd, off_t byte, short type, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  const timespec deadline = deadline_after(kLockWaitMs);
  for (long pause_us = 50;;) {
    if (sys::fcntl_lock(fd, F_OFD_SETLK, &l) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait || (errno != EAGAIN && errno != EACCES)) return false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      errno = EAGAIN;
      return false;
    }
    ::usleep(static_cast<useconds_t>(pause_us));
    if (pause_us < 5000) pause_us *= 2;
  }
}

// Whether any other open file description (any process, this one included)
// holds the event.
bool held_by_others(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  if (sys::fcntl_lock(fd, F_OFD_GETLK, &l) != 0) return true;  // when unsure, keep it
  return l.l_type != F_UNLCK;
}

bool same_file(int fd, const std::string& path, struct stat* st) {
  struct stat at {};
  return ::fstat(fd, st) == 0 && ::lstat(path.c_str(), &at) == 0 && at.st_dev == st->st_dev &&
         at.st_ino == st->st_ino;
}

// The event's record is a sealed memfd of a process that holds it, which
// nobody can shrink under a mapping (a file in the directory could be
// truncated by anyone of the user, and touching its mapping then kills the
// process with SIGBUS). The file is read and written, never mapped: it says
// which processes hold the memfd, and under which descriptor, so that an
// opener of the same user can open it through /proc.
constexpr uint32_t kFileMagic = 0x45564633;  // "EVF3"
constexpr size_t kListed = 32;               // holders an opener may find it through

struct Holder {
  int32_t pid;
  int32_t fd;
};
struct EventFile {
  uint32_t magic;
  uint32_t incarnation;
  uint64_t size;  // of the record
  Holder holders[kListed];
};

off_t holder_offset(int i) { return static_cast<off_t>(offsetof(EventFile, holders) + i * sizeof(Holder)); }

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Lists this process as a holder of `state_fd` in a free entry (one of a
// process that is gone counts as free); its index, or -1 when none is free.
// Guard held.
int list_holder(int fd, int state_fd) {
  EventFile f{};
  if (::pread(fd, &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f)) return -1;
  for (int i = 0; i < static_cast<int>(kListed); i++) {
    const Holder& h = f.holders[i];
    if (h.pid > 0 && !process_gone(h.pid)) continue;
    const Holder mine{static_cast<int32_t>(::getpid()), state_fd};
    return ::pwrite(fd, &mine, sizeof mine, holder_offset(i)) == static_cast<ssize_t>(sizeof mine) ? i : -1;
  }
  return -1;
}

// Guard held.
void unlist_holder(int fd, int listed, int state_fd) {
  if (listed < 0) return;
  Holder h{};
  if (::pread(fd, &h, sizeof h, holder_offset(listed)) != static_cast<ssize_t>(sizeof h)) return;
  if (h.pid != static_cast<int32_t>(::getpid()) || h.fd != state_fd) return;  // not ours (we were forked)
  const Holder none{};
  (void)!::pwrite(fd, &none, sizeof none, holder_offset(listed));
}

// A sealed memfd of `size` bytes for a new record, mapped; empty when the
// system has none left.
HeldRecord new_record(size_t size) {
  HeldRecord r;
  r.fd = sealed_memfd("prnrelay-event", size);
  if (r.fd) r.mapping = map_shared(r.fd.get(), size);
  if (!r.mapping) r.fd.reset();
  return r;
}

// The record that a listed holder has, mapped, with its descriptor in this
// process; empty when no listed holder has one of this size and incarnation.
HeldRecord find_record(const EventFile& f, size_t size) {
  for (const Holder& h : f.holders) {
    if (h.pid <= 0 || h.fd < 0) continue;
    const std::string at = "/proc/" + std::to_string(h.pid) + "/fd/" + std::to_string(h.fd);
    HeldRecord r;
    r.fd.reset(sys::open(at.c_str(), O_RDWR | O_CLOEXEC));
    if (!r.fd) continue;
    struct stat st {};
    const int seals = sys::fcntl(r.fd.get(), F_GET_SEALS, 0);
    if (::fstat(r.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size == static_cast<off_t>(size) && seals >= 0 && (seals & F_SEAL_SHRINK))
      r.mapping = map_shared(r.fd.get(), size);
    if (!r.mapping) continue;
    SharedEvent* s = r.event();
    if (atomic(s->magic).load(std::memory_order_acquire) == kMagic && s->incarnation == f.incarnation) return r;
  }
  return {};
}

EventState::~EventState() {
  if (!mapped_) {
    for (Slot& slot : shared_->slots) pthread_mutex_destroy(&slot.owner);
    pthread_mutex_destroy(&shared_->lock);
    delete shared_;
    return;
  }
  mapping_.reset();
  // Tear down under the guard: release our hold, and remove the file when we
  // were the last, so the name stops existing as it does on Windows. A guard
  // held elsewhere for too long leaves the file to the next open, which
  // removes it once nobody holds it.
  const bool guarded = lock_byte(fd_.get(), 1, F_WRLCK, true);
  if (guarded) unlist_holder(fd_.get(), listed_, state_fd_.get());
  state_fd_.reset();
  lock_byte(fd_.get(), 0, F_UNLCK, false);
  struct stat st {};
  if (guarded && !held_by_others(fd_.get()) && same_file(fd_.get(), path_, &st)) ::unlink(path_.c_str());
  fd_.reset();  // drops the guard
}

DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN: return ERROR_LOCK_VIOLATION;  // another process held a lock for too long
    case EMFILE:
    case ENFILE:
    case ENOSPC: return ERROR_NO_SYSTEM_RESOURCES;
    default: return ERROR_INVALID_HANDLE;
  }
}

// Characters that are safe in a file name stay; everything else, and every
// upper-case letter's distinction, survives as an escape, so distinct names
// (case included) give distinct files.
bool file_name_for(const WCHAR* name, size_t length, std::string* out) {
  static const char* digits = "0123456789abcdef";
  std::string s = "e-";
  for (size_t i = 0; i < length; i++) {
    WCHAR c = name[i];
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
        c == u'_' || c == u'.') {
      s += static_cast<char>(c);
    } else {
      s += '~';
      for (int shift = 12; shift >= 0; shift -= 4) s += digits[(static_cast<uint16_t>(c) >> shift) & 15];
    }
  }
  if (s.size() > 200) {
    // Too long for a file name: a hash names the file, the header holds the name.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; i++) {
      h ^= static_cast<uint16_t>(name[i]);
      h *= 1099511628211ull;
    }
    s = "h-";
    for (int shift = 60; shift >= 0; shift -= 4) s += digits[(h >> shift) & 15];
  }
  *out = std::move(s);
  return true;
}

DWORD events_dir(std::string* dir) {
  DWORD error = ERROR_SUCCESS;
  std::string root;
  if (!runtime_dir(&root, &error)) return error ? error : ERROR_ACCESS_DENIED;
  *dir = root + "/events";
  if (sys::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return error_from_errno(errno);
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) return error_from_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool names_match(SharedEvent* s, const WCHAR* name, size_t length) {
  if (s->name_length != length) return false;
  for (size_t i = 0; i < length; i++)
    if (s->name()[i] != name[i]) return false;
  return true;
}

struct Attach {
  std::shared_ptr<EventState> state;
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
};

// One process-wide map from file to state, so that every handle of one named
// event in this process shares one mapping and one hold.
struct NamedEvents {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<EventState>> named;
};
NamedEvents& named_events() {
  static NamedEvents* r = new NamedEvents;  // never destroyed: handles may be closed during exit
  return *r;
}

Attach attach_file(const std::string& path, const WCHAR* name, size_t length, bool create, bool manual,
                   bool initial) {
  Attach a;
  for (int attempt = 0; attempt < 64; attempt++) {
    unique_fd fd(sys::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    auto give_up = [&](DWORD error) {
      a.error = error;
      return a;
    };
    if (!fd) return give_up(error_from_errno(errno));
    if (!lock_byte(fd.get(), 1, F_WRLCK, true)) return give_up(error_from_errno(errno));
    struct stat st {};
    if (!same_file(fd.get(), path, &st)) {  // its last holder removed it meanwhile
      if (!create) break;
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return give_up(ERROR_ACCESS_DENIED);
    bool held = held_by_others(fd.get());
    if (!held && !create) {
      ::unlink(path.c_str());  // stale: left by a holder that crashed
      return give_up(ERROR_FILE_NOT_FOUND);
    }
    const size_t size = mapping_size(length);
    HeldRecord record;  // goes before the file's descriptor, as in the destructor
    int listed = -1;
    if (!held) {
      uint32_t incarnation = 0;
      while (::getrandom(&incarnation, sizeof incarnation, 0) != sizeof incarnation)
        if (errno != EINTR) return give_up(ERROR_NO_SYSTEM_RESOURCES);
      record = new_record(size);
      if (!record.mapping) return give_up(ERROR_NO_SYSTEM_RESOURCES);
      SharedEvent* s = record.event();
      if (!init_shared(s, manual, initial, true)) return give_up(ERROR_NO_SYSTEM_RESOURCES);
      s->name_length = static_cast<uint32_t>(length);
      for (size_t i = 0; i < length; i++) s->name()[i] = name[i];
      s->incarnation = incarnation;
      atomic(s->magic).store(kMagic, std::memory_order_release);
      EventFile f{kFileMagic, incarnation, size, {}};
      f.holders[0] = {static_cast<int32_t>(::getpid()), record.fd.get()};
      if (sys::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f))
        return give_up(error_from_errno(errno));
      listed = 0;
    } else {
      // What the file says is read, never mapped: one that is short, garbage
      // or names no holder of this event makes the name unusable.
      EventFile f{};
      if (::pread(fd.get(), &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f) || f.magic != kFileMagic ||
          f.size != size)
        return give_up(ERROR_INVALID_HANDLE);
      record = find_record(f, size);
      if (!record.mapping) return give_up(ERROR_INVALID_HANDLE);
      if (!names_match(record.event(), name, length)) return give_up(ERROR_INVALID_HANDLE);  // another name's hash
      listed = list_holder(fd.get(), record.fd.get());
    }
    if (!lock_byte(fd.get(), 0, F_RDLCK, false)) {
      DWORD error = error_from_errno(errno);
      unlist_holder(fd.get(), listed, record.fd.get());
      return give_up(error);
    }
    lock_byte(fd.get(), 1, F_UNLCK, false);
    a.state = std::shared_ptr<EventState>(new (std::nothrow) EventState(std::move(record), std::move(fd), path, listed));
    if (!a.state) {
      // Undo as the destructor would.
      EventState undo(std::move(record), std::move(fd), path, listed);
      a.error = ERROR_NOT_ENOUGH_MEMORY;
      return a;
    }
    a.existed = held;
    return a;
  }
  a.error = ERROR_FILE_NOT_FOUND;
  return a;
}

template <size_t N>
bool starts_with(const WCHAR* name, size_t length, const WCHAR (&prefix)[N]) {
  if (length < N - 1) return false;
  for (size_t i = 0; i + 1 < N; i++)
    if (name[i] != prefix[i]) return false;
  return true;
}

// Finds or makes the state of a named event.
Attach attach_named(const WCHAR* name, bool create, bool manual, bool initial) {
  Attach a;
  size_t length = 0;
  while (name[length]) length++;
  if (length > kMaxName) {
    a.error = ERROR_FILENAME_EXCED_RANGE;
    return a;
  }
  // "Local\" is the default namespace; "Global\" one of its own, kept in the
  // name. Any other backslash names a directory that does not exist.
  static const WCHAR kLocal[] = u"Local\\";
  static const WCHAR kGlobal[] = u"Global\\";
  if (starts_with(name, length, kLocal)) {
    name += 6;
    length -= 6;
  }
  size_t first = starts_with(name, length, kGlobal) ? 7 : 0;
  for (size_t i = first; i < length; i++)
    if (name[i] == u'\\') {
      a.error = ERROR_PATH_NOT_FOUND;
      return a;
    }
  std::string dir, file;
  a.error = events_dir(&dir);
  if (a.error != ERROR_SUCCESS) return a;
  file_name_for(name, length, &file);
  std::string path = dir + "/" + file;

  NamedEvents& r = named_events();
  std::lock_guard lock(r.mutex);
  if (r.named.size() > 256) std::erase_if(r.named, [](const auto& entry) { return entry.second.expired(); });
  auto it = r.named.find(path);
  if (it != r.named.end()) {
    if (auto live = it->second.lock()) {
      a.state = std::move(live);
      a.existed = true;
      return a;
    }
    r.named.erase(it);
  }
  a = attach_file(path, name, length, create, manual, initial);
  if (a.state) r.named[path] = a.state;
  return a;
}

// One handle: the event's state plus the rights this handle was opened with.
class EventHandle final : public Object {
 public:
  EventHandle(std::shared_ptr<EventState> state, DWORD access) : state_(std::move(state)), access_(access) {}
  Kind kind() const override { return Kind::event; }
  DWORD wait(DWORD milliseconds) override {
    if (!(access_ & SYNCHRONIZE)) return fail(ERROR_ACCESS_DENIED), WAIT_FAILED;
    return state_->wait(milliseconds);
  }
  bool may_modify() const { return (access_ & EVENT_MODIFY_STATE) != 0; }
  EventState& state() { return *state_; }

 private:
  std::shared_ptr<EventState> state_;
  DWORD access_;
};

// The rights a handle gets for the access asked for. MAXIMUM_ALLOWED is
// everything the caller could have: every event it can open is its own
// user's, so that is all of them.
DWORD granted_rights(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & MAXIMUM_ALLOWED) out |= EVENT_ALL_ACCESS;
  if (access & GENERIC_READ) out |= STANDARD_RIGHTS_READ | kEventQueryState;
  if (access & GENERIC_WRITE) out |= STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE;
  if (access & GENERIC_EXECUTE) out |= SYNCHRONIZE;
  if (access & GENERIC_ALL) out |= EVENT_ALL_ACCESS;
  return out;
}

HANDLE new_handle(std::shared_ptr<EventState> state, DWORD access) {
  auto h = std::shared_ptr<EventHandle>(new (std::nothrow) EventHandle(std::move(state), access));
  if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  return insert_handle(std::move(h));
}

// Set and reset share the checks: an event handle opened with the right to change it.
template <typename Change>
BOOL change_event(HANDLE event, Change change) {
  auto e = lookup_as<EventHandle>(event, Kind::event);
  if (!e) return FALSE;
  if (!e->may_modify()) return fail(ERROR_ACCESS_DENIED), FALSE;
  if (!change(e->state())) return fail(ERROR_LOCK_VIOLATION), FALSE;  // its lock was held too long
  return TRUE;
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (!name || !name[0]) {
    auto state = EventState::make_unnamed(manual_reset, initial_state);
    if (!state) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    HANDLE h = new_handle(std::move(state), EVENT_ALL_ACCESS);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  Attach a = attach_named(name, true, manual_reset, initial_state);
  if (!a.state) return fail(a.error), nullptr;
  HANDLE h = new_handle(std::move(a.state), EVENT_ALL_ACCESS);
  if (h) SetLastError(a.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE WINAPI OpenEventW(DWORD access, BOOL, LPCWSTR name) {
  if (!name) return fail(ERROR_INVALID_PARAMETER), nullptr;
  if (!name[0]) return fail(ERROR_INVALID_HANDLE), nullptr;  // as Windows answers
  Attach a = attach_named(name, false, false, false);
  if (!a.state) return fail(a.error), nullptr;
  return new_handle(std::move(a.state), granted_rights(access));
}

BOOL WINAPI SetEvent(HANDLE event) {
  return change_event(event, [](EventState& s) { return s.set(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
  return change_event(event, [](EventState& s) { return s.reset(); });
}

}  // extern "C"
