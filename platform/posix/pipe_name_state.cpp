// The shared state of pipe names: the owner's lock file and its slots, the
// clients' cached mappings, claims and waits.
#include "pipe_name_state.h"
#include "sys.h"

#include "futex.h"
#include "spin.h"
#include "pipe_link.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace prn::posix {

namespace {

constexpr uint32_t kStateMagic = 0x50535431;  // "PST1"
constexpr uint32_t kLockMagic = 0x504C4B32;   // "PLK2": a lock file that says where the state is
constexpr size_t kStateBytes = 8192;
static_assert(sizeof(NameState) <= kStateBytes);
// A waiter looks now and then whether an instance listens that another
// waiter was woken for and did not take, or whether the owner or a claimant
// died, which says nothing to the futex.
constexpr long kLookMs = 50;
constexpr int kWaitSpinUs = 50;  // how long a waiter looks for a change before it sleeps
constexpr size_t kKeptViews = 32;

// A socket path can exceed sun_path; then it is reached through an O_PATH
// descriptor of the directory.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  unique_fd dir_fd;
  SocketAddress(const std::string& dir, const std::string& file) {
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + file;
    if (path.size() >= sizeof(addr.sun_path)) {
      dir_fd.reset(sys::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      path = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + file;
    }
    if (path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::string socket_file(const std::string& stem, int slot) { return stem + "." + std::to_string(slot); }

// mkostemp creates files with mode 0600, which passes; a single group or other bit, as in 0640,
// fails.
bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 077); }

// The state itself is a sealed memfd of the owner's, which no other process
// can shrink under our mapping (a file in the directory could be truncated
// by anyone of the user, and touching its mapping then kills us with
// SIGBUS). The lock file only says where it is: the owner's pid and the
// descriptor's number, through which a client of the same user opens it.
struct LockRecord {
  uint32_t magic;
  int32_t owner;  // pid
  int32_t fd;     // the memfd, in the owner's process
  uint32_t pad;
  uint64_t incarnation;
};
static_assert(sizeof(LockRecord) == 24);

// The owner's memfd behind a lock record: a sealed one of the size of a
// state, mapped; empty when it is gone or not such a file.
unique_mapping map_owner_state(const LockRecord& r) {
  if (r.owner <= 0 || r.fd < 0) return {};
  const std::string at = "/proc/" + std::to_string(r.owner) + "/fd/" + std::to_string(r.fd);
  unique_fd fd(sys::open(at.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  const int seals = sys::fcntl(fd.get(), F_GET_SEALS, 0);
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size == static_cast<off_t>(kStateBytes) && seals >= 0 && (seals & F_SEAL_SHRINK))
    return map_shared(fd.get(), kStateBytes);
  return {};
}

bool owner_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool same_inode(const std::string& path, int fd) {
  struct stat at, st;
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &st) == 0 && at.st_ino == st.st_ino && at.st_dev == st.st_dev;
}

pid_t g_self = 0;

}  // namespace

// The first call reads the pid and registers a fork handler that refreshes it in the child;
// otherwise a child would sign its claims with its parent's pid.
pid_t self_pid() {
  static const bool once = [] {
    g_self = ::getpid();
    ::pthread_atfork(nullptr, nullptr, [] { g_self = ::getpid(); });
    return true;
  }();
  (void)once;
  return g_self;
}

// The bump must precede the look at waiters. A waiter counts itself before the futex compares the
// word, so either it is seen here and woken, or it finds the word changed and does not sleep.
void notify_waiters(NameState& s, int how_many) {
  s.changes.fetch_add(1);
  if (s.waiters.load()) futex_wake(futex_word(s.changes), how_many, true);
}

// ---- the owner's side -------------------------------------------------------

DWORD OwnedName::claim(const std::string& dir, const PipeName& name, const NameParams& params,
                       std::shared_ptr<OwnedName>* out) {
  std::shared_ptr<OwnedName> n(new (std::nothrow) OwnedName, [](OwnedName* p) { delete p; });
  if (!n) return ERROR_NOT_ENOUGH_MEMORY;
  n->dir_ = dir;
  n->stem_ = name.stem;
  n->lock_path_ = dir + "/" + name.stem + ".lock";
  uint64_t incarnation = 0;
  while (::getrandom(&incarnation, sizeof incarnation, 0) != sizeof incarnation)
    if (errno != EINTR) return ERROR_NO_SYSTEM_RESOURCES;

  // A fresh state, sealed so that it keeps its size.
  unique_fd state_fd = sealed_memfd("prnrelay-name", kStateBytes);
  unique_mapping mapping = state_fd ? map_shared(state_fd.get(), kStateBytes) : unique_mapping();
  if (!mapping) return ERROR_NO_SYSTEM_RESOURCES;
  NameState* s = new (mapping.get().at) NameState{};
  s->open_mode = params.open_mode;
  s->message_type = params.message_type;
  s->default_timeout = params.default_timeout;
  s->incarnation = incarnation;
  s->owner = self_pid();
  s->chars = static_cast<uint32_t>(name.folded.size());
  std::memcpy(s->folded, name.folded.data(), name.folded.size() * sizeof(WCHAR));
  s->live.store(1);
  std::atomic_ref<uint32_t>(s->magic).store(kStateMagic);
  const LockRecord record{kLockMagic, self_pid(), state_fd.get(), 0, incarnation};
  n->state_ = std::move(mapping);  // from here the destructor lets go of it
  n->state_fd_ = std::move(state_fd);

  for (int attempt = 0; attempt < 8; attempt++) {
    // The file appears whole and locked: made under a name of its own, then
    // linked in place, which fails when the name is there already.
    std::string temp = n->lock_path_ + ".XXXXXX";
    unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno == EMFILE || errno == ENFILE ? ERROR_NO_SYSTEM_RESOURCES : ERROR_PATH_NOT_FOUND;
    if (sys::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::pwrite(fd.get(), &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
      ::unlink(temp.c_str());
      return ERROR_NO_SYSTEM_RESOURCES;
    }
    const bool linked = ::link(temp.c_str(), n->lock_path_.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked) {
      n->lock_fd_ = std::move(fd);
      *out = std::move(n);
      return ERROR_SUCCESS;
    }
    fd.reset();
    if (link_error != EEXIST) return ERROR_ACCESS_DENIED;

    // Someone's file is there: a live owner keeps it locked.
    unique_fd old(sys::open(n->lock_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!old) {
      if (errno == ENOENT) continue;  // it went meanwhile
      return ERROR_ACCESS_DENIED;
    }
    struct stat st;
    if (::fstat(old.get(), &st) != 0 || !ours(st)) return ERROR_ACCESS_DENIED;  // not ours to touch
    // Its lock held: instances of this name live in another process.
    if (sys::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
    // Stale: its owner died. Only the holder of its lock removes it, and
    // only while the path is still that file. Clients that still map the
    // dead owner's state see its pid gone, or this file unlinked.
    if (same_inode(n->lock_path_, old.get())) ::unlink(n->lock_path_.c_str());
  }
  return ERROR_ACCESS_DENIED;
}

void OwnedName::give_up() {
  if (!state_ || given_up_) return;
  given_up_ = true;
  NameState& s = state();
  s.live.store(0);
  s.changes.fetch_add(1);
  futex_wake(futex_word(s.changes), INT_MAX, true);
  if (lock_fd_) {
    // Only our own file: one put in its place is someone else's business.
    if (same_inode(lock_path_, lock_fd_.get())) ::unlink(lock_path_.c_str());
    lock_fd_.reset();
  }
}

OwnedName::~OwnedName() {
  if (!state_) return;
  give_up();
  state_.reset();  // before the memfd goes
  state_fd_.reset();
}

int OwnedName::free_slot() const {
  for (uint32_t k = 0; k < kInstanceSlots; k++)
    if (slot_state(state().slots[k].word.load()) == kSlotFree) return static_cast<int>(k);
  return -1;
}

unique_fd OwnedName::listen(int slot, DWORD* error) {
  const std::string file = socket_file(stem_, slot);
  ::unlink((dir_ + "/" + file).c_str());  // left by a dead owner, or by this slot's last instance
  SocketAddress addr(dir_, file);
  unique_fd fd(sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && addr.len && sys::bind(fd.get(), addr.get(), addr.len) == 0 && sys::listen(fd.get(), 16) == 0)
    return fd;
  *error = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? ERROR_NO_SYSTEM_RESOURCES
                                                                                    : ERROR_ACCESS_DENIED;
  return {};
}

void OwnedName::unlink_socket(int slot) { ::unlink((dir_ + "/" + socket_file(stem_, slot)).c_str()); }

void OwnedName::set_listening(int slot, uint32_t in_size, uint32_t out_size) {
  InstanceSlot& s = state().slots[slot];
  s.in_size = in_size;
  s.out_size = out_size;
  uint32_t used = state().slots_used.load();
  if (static_cast<uint32_t>(slot) >= used) state().slots_used.store(static_cast<uint32_t>(slot) + 1);
  set_listening_again(slot);
}

void OwnedName::set_listening_again(int slot) {
  auto& w = state().slots[slot].word;
  w.store(slot_word(kSlotListening, slot_generation(w.load()) + 1, 0));
  notify_waiters(state());
}

void OwnedName::set_free(int slot) {
  auto& w = state().slots[slot].word;
  w.store(slot_word(kSlotFree, slot_generation(w.load()) + 1, 0));
}

bool OwnedName::take_claim(int slot, uint32_t generation) {
  auto& w = state().slots[slot].word;
  uint64_t now = w.load();
  return slot_state(now) == kSlotClaimed && slot_generation(now) == generation &&
         w.compare_exchange_strong(now, slot_word(kSlotBusy, generation, 0));
}

void OwnedName::drop_claim(int slot, uint32_t generation) {
  auto& w = state().slots[slot].word;
  uint64_t now = w.load();
  if (slot_state(now) == kSlotClaimed && slot_generation(now) == generation &&
      w.compare_exchange_strong(now, slot_word(kSlotListening, generation, 0)))
    notify_waiters(state());
}

// ---- the client's side ------------------------------------------------------

// An owner that died without giving the name up leaves it live in its
// state, which nobody else can reach any more: its pid tells.
bool NameView::current() const { return state().live.load() && !owner_gone(state().owner); }

namespace {

struct Views {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NameView>> by_key;  // runtime directory + stem
};
Views& views() {
  static Views* v = new Views;  // never destroyed: calls may come during exit
  return *v;
}

// The lengths are compared first, which bounds memcmp by the caller's name. Stems are hashes, so
// two names could share a file; the full comparison keeps them apart.
bool names_match(const NameState& s, const PipeName& name) {
  return s.chars == name.folded.size() && std::memcmp(s.folded, name.folded.data(), s.chars * sizeof(WCHAR)) == 0;
}

}  // namespace

std::shared_ptr<NameView> find_name(const std::string& dir, const PipeName& name, DWORD* error) {
  const std::string key = dir + "/" + name.stem;
  Views& v = views();
  {
    std::lock_guard lock(v.mutex);
    auto it = v.by_key.find(key);
    if (it != v.by_key.end()) {
      if (it->second->current()) {
        if (names_match(it->second->state(), name)) return it->second;
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      v.by_key.erase(it);  // its owner gave it up; a new owner has a new file
    }
  }
  *error = ERROR_FILE_NOT_FOUND;
  auto view = std::shared_ptr<NameView>(new (std::nothrow) NameView, [](NameView* p) { delete p; });
  if (!view) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  unique_fd fd(sys::open((key + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Whatever the file holds is read, never mapped: a record that is short,
  // garbage or points at no state of this name makes the name unusable.
  LockRecord record{};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !ours(st)) {
    *error = ERROR_ACCESS_DENIED;
  } else if (sys::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    // nobody holds it: its owner died
  } else if (::pread(fd.get(), &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) ||
             record.magic != kLockMagic) {
    *error = ERROR_FILE_CORRUPT;
  }
  fd.reset();
  if (record.magic != kLockMagic) return nullptr;
  view->state_ = map_owner_state(record);
  if (!view->state_) return nullptr;  // its owner is gone
  NameState* s = &view->state();
  if (std::atomic_ref<uint32_t>(s->magic).load() != kStateMagic || s->incarnation != record.incarnation) {
    *error = ERROR_FILE_CORRUPT;
    return nullptr;
  }
  if (!s->live.load() || !names_match(*s, name)) return nullptr;
  std::lock_guard lock(v.mutex);
  try {
    if (v.by_key.size() >= kKeptViews) v.by_key.erase(v.by_key.begin());
    v.by_key[key] = view;
  } catch (const std::bad_alloc&) {
    // Uncached, it still serves this call.
  }
  return view;
}

void forget_name(const std::string& dir, const PipeName& name) {
  Views& v = views();
  std::lock_guard lock(v.mutex);
  v.by_key.erase(dir + "/" + name.stem);
}

int claim_instance(NameState& s, uint32_t* generation) {
  const uint32_t used = s.slots_used.load();
  for (uint32_t k = 0; k < used && k < kInstanceSlots; k++) {
    auto& w = s.slots[k].word;
    uint64_t now = w.load();
    // A failed exchange reloads the word: a spurious failure tries again, while a slot that
    // another client took ends the loop and the scan moves on.
    while (slot_state(now) == kSlotListening)
      if (w.compare_exchange_weak(now, slot_word(kSlotClaimed, slot_generation(now), self_pid()))) {
        *generation = slot_generation(now);
        return static_cast<int>(k);
      }
  }
  return -1;
}

void release_claim(NameState& s, int slot, uint32_t generation) {
  // The expected word carries our pid and generation, so if the slot was freed or reclaimed
  // meanwhile, the exchange fails and nothing changes.
  uint64_t mine = slot_word(kSlotClaimed, generation, self_pid());
  if (s.slots[slot].word.compare_exchange_strong(mine, slot_word(kSlotListening, generation, 0))) notify_waiters(s);
}

unique_fd connect_instance(const std::string& dir, const PipeName& name, int slot) {
  SocketAddress addr(dir, socket_file(name.stem, slot));
  if (!addr.len) return errno = ENAMETOOLONG, unique_fd();
  unique_fd fd(sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  set_send_buffer(fd.get());
  int r;
  do r = sys::connect(fd.get(), addr.get(), addr.len);
  while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  return {};  // errno as connect left it
}

namespace {

bool any_listening(const NameState& s) {
  const uint32_t used = s.slots_used.load();
  for (uint32_t k = 0; k < used && k < kInstanceSlots; k++)
    if (slot_state(s.slots[k].word.load()) == kSlotListening) return true;
  return false;
}

int64_t now_ms() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool reclaim_dead_claims(NameState& s) {
  bool any = false;
  const uint32_t used = s.slots_used.load();
  for (uint32_t k = 0; k < used && k < kInstanceSlots; k++) {
    auto& w = s.slots[k].word;
    uint64_t now = w.load();
    if (slot_state(now) == kSlotClaimed && owner_gone(slot_claimant(now)) &&
        w.compare_exchange_strong(now, slot_word(kSlotListening, slot_generation(now), 0))) {
      notify_waiters(s);
      any = true;
    }
  }
  return any;
}

DWORD wait_for_instance(const std::string& dir, const PipeName& name, DWORD timeout) {
  DWORD error = 0;
  auto view = find_name(dir, name, &error);
  if (!view) return error == ERROR_ACCESS_DENIED || error == ERROR_FILE_CORRUPT ? error : ERROR_FILE_NOT_FOUND;
  NameState& s = view->state();
  const DWORD ms = timeout == NMPWAIT_USE_DEFAULT_WAIT ? s.default_timeout : timeout;
  const bool forever = ms == NMPWAIT_WAIT_FOREVER;
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    const uint32_t seen = s.changes.load();
    if (!s.live.load()) return ERROR_FILE_NOT_FOUND;
    if (any_listening(s)) return ERROR_SUCCESS;
    const int64_t left = forever ? kLookMs : deadline - now_ms();
    if (left <= 0) return ERROR_SEM_TIMEOUT;
    // The listener usually takes up the instance again within microseconds.
    if (spin_until([&] { return s.changes.load() != seen; }, kWaitSpinUs)) continue;
    const long slice = left < kLookMs ? static_cast<long>(left) : kLookMs;
    const timespec look{slice / 1000, (slice % 1000) * 1000000};
    s.waiters.fetch_add(1);
    long r = futex_wait_for(futex_word(s.changes), seen, &look, true);
    s.waiters.fetch_sub(1);
    if (r != 0 && errno == ETIMEDOUT) {
      if (owner_gone(s.owner)) {
        forget_name(dir, name);
        return ERROR_FILE_NOT_FOUND;
      }
      reclaim_dead_claims(s);
    }
  }
}

}  // namespace prn::posix
