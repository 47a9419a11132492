// Win32 events over futexes.
//
// An unnamed event is a small state word in this process. A named event is
// the same state in a file of its own below runtime_dir()/events, mapped
// shared, so that any process of the user can open, set and wait on it.
//
// Who holds a named event is kept by the kernel, not by a counter in the
// file: every process that has it open holds a shared open-file-description
// lock on byte 0, which the kernel drops when the process dies. A file that
// nobody holds is stale (its last holder closed it or crashed), so a name
// exists exactly while some process holds a handle to it. Byte 1 is held
// exclusively while a process decides whether the event exists, sets it up,
// or tears it down, so those steps never interleave between processes.
#include "handle_table.h"
#include "shared.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace prn::posix {
namespace {

constexpr DWORD kEventQueryState = 0x0001;
constexpr size_t kMaxName = 32767;  // what a counted system string can hold
constexpr uint32_t kMagic = 0x45565031;  // "EVP1"

// The state that every process maps, followed by the name's code units.
// Only signaled and sequence change after setup, and only atomically.
struct SharedEvent {
  uint32_t magic;
  uint32_t manual_reset;
  uint32_t signaled;
  uint32_t sequence;  // futex word: bumped on every set
  uint32_t name_length;
  WCHAR* name() { return reinterpret_cast<WCHAR*>(this + 1); }
};
static_assert(sizeof(SharedEvent) % alignof(WCHAR) == 0);

size_t mapping_size(size_t name_length) { return sizeof(SharedEvent) + name_length * sizeof(WCHAR); }

std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

long futex(uint32_t* address, int op, uint32_t value, const timespec* deadline, bool shared) {
  if (!shared) op |= FUTEX_PRIVATE_FLAG;
  return ::syscall(SYS_futex, address, op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// ---- The state behind every handle of one event in this process ----------------

class EventState {
 public:
  // Unnamed.
  EventState(bool manual, bool initial) : shared_(new SharedEvent{}), mapped_(false) {
    shared_->manual_reset = manual;
    shared_->signaled = initial;
  }
  // Named: takes over a mapping and a file whose holder lock is held.
  EventState(SharedEvent* shared, size_t size, int fd, std::string path)
      : shared_(shared), mapped_(true), size_(size), fd_(fd), path_(std::move(path)) {}
  ~EventState();
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  void set() {
    word(shared_->signaled).store(1, std::memory_order_release);
    word(shared_->sequence).fetch_add(1, std::memory_order_acq_rel);
    // Everyone wakes and competes: an auto-reset event goes to one of them, and
    // a waiter that died or timed out cannot swallow the wake-up.
    futex(&shared_->sequence, FUTEX_WAKE, INT_MAX, nullptr, mapped_);
  }
  void reset() { word(shared_->signaled).store(0, std::memory_order_release); }
  DWORD wait(DWORD milliseconds);

 private:
  bool try_take() {
    auto s = word(shared_->signaled);
    if (shared_->manual_reset) return s.load(std::memory_order_acquire) != 0;
    uint32_t expected = 1;
    return s.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

  SharedEvent* shared_;
  bool mapped_;
  size_t size_ = 0;
  int fd_ = -1;
  std::string path_;
};

DWORD EventState::wait(DWORD milliseconds) {
  timespec deadline{};
  if (milliseconds != INFINITE) {
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    if (try_take()) return WAIT_OBJECT_0;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    uint32_t seen = word(shared_->sequence).load(std::memory_order_acquire);
    if (try_take()) return WAIT_OBJECT_0;
    long r = futex(&shared_->sequence, FUTEX_WAIT_BITSET, seen, milliseconds == INFINITE ? nullptr : &deadline,
                   mapped_);
    if (r != 0 && errno == ETIMEDOUT) return try_take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
}

// ---- Named events: files, locks, and who holds them --------------------------

bool lock_byte(int fd, off_t byte, short type, bool block) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  for (;;) {
    if (::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0) return true;
    if (errno != EINTR) return false;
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
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;  // when unsure, keep it
  return l.l_type != F_UNLCK;
}

bool same_file(int fd, const std::string& path, struct stat* st) {
  struct stat at {};
  return ::fstat(fd, st) == 0 && ::lstat(path.c_str(), &at) == 0 && at.st_dev == st->st_dev &&
         at.st_ino == st->st_ino;
}

EventState::~EventState() {
  if (!mapped_) {
    delete shared_;
    return;
  }
  ::munmap(shared_, size_);
  // Tear down under the guard: release our hold, and remove the file when we
  // were the last, so the name stops existing as it does on Windows.
  lock_byte(fd_, 1, F_WRLCK, true);
  lock_byte(fd_, 0, F_UNLCK, false);
  struct stat st {};
  if (!held_by_others(fd_) && same_file(fd_, path_, &st)) ::unlink(path_.c_str());
  ::close(fd_);  // drops the guard
}

DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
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
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return error_from_errno(errno);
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
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<EventState>> named;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handles may be closed during exit
  return *r;
}

Attach attach_file(const std::string& path, const WCHAR* name, size_t length, bool create, bool manual,
                   bool initial) {
  Attach a;
  for (int attempt = 0; attempt < 64; attempt++) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      a.error = error_from_errno(errno);
      return a;
    }
    if (!lock_byte(fd, 1, F_WRLCK, true)) {
      a.error = error_from_errno(errno);
      ::close(fd);
      return a;
    }
    struct stat st {};
    if (!same_file(fd, path, &st)) {  // its last holder removed it meanwhile
      ::close(fd);
      if (!create) break;
      continue;
    }
    auto give_up = [&](DWORD error) {
      ::close(fd);
      a.error = error;
      return a;
    };
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return give_up(ERROR_ACCESS_DENIED);
    bool held = held_by_others(fd);
    if (!held && !create) {
      ::unlink(path.c_str());  // stale: left by a holder that crashed
      return give_up(ERROR_FILE_NOT_FOUND);
    }
    const size_t size = mapping_size(length);
    if (!held && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0))
      return give_up(error_from_errno(errno));
    if (held && static_cast<size_t>(st.st_size) != size) return give_up(ERROR_INVALID_HANDLE);
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return give_up(error_from_errno(errno));
    auto* s = static_cast<SharedEvent*>(m);
    if (!held) {
      s->manual_reset = manual;
      s->signaled = initial;
      s->sequence = 0;
      s->name_length = static_cast<uint32_t>(length);
      for (size_t i = 0; i < length; i++) s->name()[i] = name[i];
      word(s->magic).store(kMagic, std::memory_order_release);
    } else if (word(s->magic).load(std::memory_order_acquire) != kMagic || !names_match(s, name, length)) {
      ::munmap(m, size);
      return give_up(ERROR_INVALID_HANDLE);  // not an event of ours, or another name's hash
    }
    if (!lock_byte(fd, 0, F_RDLCK, false)) {
      DWORD error = error_from_errno(errno);
      ::munmap(m, size);
      return give_up(error);
    }
    lock_byte(fd, 1, F_UNLCK, false);
    a.state = std::shared_ptr<EventState>(new (std::nothrow) EventState(s, size, fd, path));
    if (!a.state) {
      // Undo as the destructor would.
      EventState undo(s, size, fd, path);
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

  Registry& r = registry();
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

DWORD map_generic(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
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
  change(e->state());
  return TRUE;
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (!name || !name[0]) {
    auto state = std::shared_ptr<EventState>(new (std::nothrow) EventState(manual_reset, initial_state));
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
  return new_handle(std::move(a.state), map_generic(access));
}

BOOL WINAPI SetEvent(HANDLE event) {
  return change_event(event, [](EventState& s) { s.set(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
  return change_event(event, [](EventState& s) { s.reset(); });
}

}  // extern "C"
