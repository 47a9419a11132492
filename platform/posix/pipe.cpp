// Named pipes over Unix stream sockets.
//
// A pipe name lives in this process as a NameEntry: one listening socket in
// the runtime directory (file name from a hash of the case-folded name), held
// by an flock on a lock file beside it so a stale socket of a dead process is
// told from a live one. All instances of a name belong to the process that
// created the first. A service thread accepts on every listening socket and
// answers each client's request at once: an instance that listens takes the
// connection, else the client hears "busy"; WaitNamedPipeW requests stay
// parked until an instance listens again or the name goes away. The states
// live only here, so busy and wait follow the instance states exactly.
//
// Every WriteFile is one frame: an 8-byte header (length, kind) and the bytes.
// Readers take at most the rest of the current frame, which keeps message
// boundaries and the ERROR_MORE_DATA partial reads; payloads go straight
// between the caller's buffer and the socket. A server ending a connection
// first queues an end frame that says whether it disconnected or closed, so
// the client can answer as Windows does. FlushFileBuffers waits until the
// kernel holds none of our bytes unread by the peer (SIOCOUTQ).
#include "handle_table.h"
#include "shared.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace prn::posix {
namespace {

using u16string = std::basic_string<WCHAR>;

constexpr size_t kPrefixChars = 9;     // "\\.\pipe\"
constexpr size_t kMaxNameChars = 256;  // after the prefix
constexpr DWORD kDefaultWaitMs = 50;   // a default time-out of 0 means this
constexpr int kSocketBuffer = 4 << 20;
constexpr int kReplyTimeoutMs = 10000;
// A waiter told "go" holds a listening instance for this long; if no client
// has taken an instance by then, the next parked waiter is told too.
constexpr auto kGrantTime = std::chrono::milliseconds(20);

// ---- names ------------------------------------------------------------------

enum class NameError { none, missing, not_pipe, empty, too_long };

struct PipeName {
  u16string folded;  // after the prefix, upper-cased
  std::string stem;  // file name stem in the runtime directory
};

NameError parse_name(LPCWSTR name, PipeName* out) {
  if (!name || !name[0]) return NameError::missing;
  static const char prefix[] = "\\\\.\\PIPE\\";
  for (size_t i = 0; i < kPrefixChars; i++)
    if (!name[i] || upcase(name[i]) != static_cast<WCHAR>(prefix[i])) return NameError::not_pipe;
  const WCHAR* rest = name + kPrefixChars;
  size_t n = 0;
  while (rest[n]) {
    if (++n > kMaxNameChars) return NameError::too_long;
  }
  if (n == 0) return NameError::empty;
  out->folded.resize(n);
  // Two independent 64-bit FNV-1a hashes; the service also compares the full
  // name, so a collision can only refuse a name, never join two.
  uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
  for (size_t i = 0; i < n; i++) {
    WCHAR c = upcase(rest[i]);
    out->folded[i] = c;
    for (int b = 0; b < 2; b++) {
      uint8_t byte = static_cast<uint8_t>(c >> (8 * b));
      h1 = (h1 ^ byte) * 0x100000001b3ull;
      h2 = (h2 ^ byte) * 0x00000100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
  }
  static const char digits[] = "0123456789abcdef";
  out->stem = "pipe-";
  for (uint64_t h : {h1, h2})
    for (int shift = 60; shift >= 0; shift -= 4) out->stem += digits[(h >> shift) & 15];
  return NameError::none;
}

// What each call answers for a name it cannot use (they differ on Windows).
struct NameErrors {
  DWORD missing, not_pipe, empty;
};

DWORD check_name(LPCWSTR name, PipeName* out, const NameErrors& errors) {
  switch (parse_name(name, out)) {
    case NameError::none: return 0;
    case NameError::missing: return errors.missing;
    case NameError::not_pipe: return errors.not_pipe;
    case NameError::empty: return errors.empty;
    case NameError::too_long: break;
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

// ---- socket addresses ------------------------------------------------------

// A socket path can exceed sun_path; then it is reached through an O_PATH
// descriptor of the directory.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  int dirfd = -1;
  SocketAddress(const std::string& dir, const std::string& file) {
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + file;
    if (path.size() >= sizeof(addr.sun_path)) {
      dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + file;
    }
    if (path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  ~SocketAddress() {
    if (dirfd >= 0) ::close(dirfd);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// ---- wire formats -------------------------------------------------------------

enum : uint32_t { kFrameData = 0, kFrameDisconnected = 1, kFrameClosed = 2 };
struct FrameHeader {
  uint32_t length;
  uint32_t kind;
};

enum : uint8_t { kOpConnect = 'C', kOpWait = 'W' };
enum : uint8_t { kWantRead = 1, kWantWrite = 2 };
struct RequestHeader {
  uint8_t op;
  uint8_t want;
  uint16_t chars;  // followed by the folded name
};

enum : uint8_t { kOk = 'K', kBusy = 'B', kNotFound = 'N', kDenied = 'A', kWaiting = 'T' };
struct Reply {
  uint8_t verdict;
  uint8_t message_type;
  uint8_t open_mode;
  uint8_t pad;
  uint32_t default_timeout;
};

bool send_all(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// 1 when all n bytes came, 0 on end of stream, -1 on an error.
int recv_all(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n) {
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

// Waits for a whole reply; false on time-out, end of stream or error.
bool recv_reply(int fd, Reply* reply, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 && recv_all(fd, reply, sizeof *reply) == 1;
}

bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void tune(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// ---- connections ------------------------------------------------------------------

enum Reason : uint8_t { kNone = 0, kDisconnected = 1, kClosed = 2 };

// One connected socket, shared by the end that uses it and by the calls in
// flight on it: the descriptor closes when the last of them lets go.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  std::mutex read_mutex;   // one reader at a time keeps the framing
  std::mutex write_mutex;  // one writer at a time keeps messages whole
  uint32_t left = 0;       // unread bytes of the current message (read_mutex)
  bool in_message = false;
  std::atomic<uint8_t> local{kNone};   // how our side ended it
  std::atomic<uint8_t> remote{kNone};  // how the server ended it, seen by a client

  // Our side ends the connection: tell the peer how (when that cannot block),
  // then wake every call blocked on the socket.
  void end(Reason reason, bool tell_peer) {
    uint8_t expected = kNone;
    if (!local.compare_exchange_strong(expected, reason)) return;
    if (tell_peer && write_mutex.try_lock()) {
      FrameHeader h{0, reason == kDisconnected ? kFrameDisconnected : kFrameClosed};
      (void)!::send(fd, &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
      write_mutex.unlock();
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // Client side, read_mutex held: once the server has gone, find in the
  // queue how it ended. A disconnection discards what was still queued.
  void learn_remote() {
    if (remote.load() != kNone || !peer_hung_up(fd)) return;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return;
    std::vector<char> q(static_cast<size_t>(queued));
    ssize_t got = ::recv(fd, q.data(), q.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return;
    size_t pos = in_message ? left : 0;
    while (pos + sizeof(FrameHeader) <= static_cast<size_t>(got)) {
      FrameHeader h;
      std::memcpy(&h, q.data() + pos, sizeof h);
      if (h.kind == kFrameDisconnected) return remote.store(kDisconnected);
      if (h.kind == kFrameClosed) return remote.store(kClosed);
      pos += sizeof h + h.length;
    }
  }
};

// ---- the two ends ---------------------------------------------------------------------

struct NameEntry;

class PipeEnd : public Object {
 public:
  PipeEnd(bool server, uint8_t open_mode, bool message_type, bool message_read)
      : server(server), open_mode(open_mode), message_type(message_type), message_read(message_read) {}
  Kind kind() const override { return Kind::pipe; }

  const bool server;
  const uint8_t open_mode;  // PIPE_ACCESS_* from the server's point of view
  const bool message_type;
  std::atomic<bool> message_read;

  bool can_read() const { return open_mode & (server ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND); }
  bool can_write() const { return open_mode & (server ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND); }
};

class PipeClient final : public PipeEnd {
 public:
  PipeClient(std::shared_ptr<Conn> c, uint8_t want, uint8_t open_mode, bool message_type)
      : PipeEnd(false, open_mode, message_type, false), conn(std::move(c)), want(want) {}
  void closed() override { conn->end(kClosed, false); }
  const std::shared_ptr<Conn> conn;
  const uint8_t want;  // kWantRead / kWantWrite as opened
};

enum class State { listening, connected, disconnected, closed };

class PipeServer final : public PipeEnd {
 public:
  PipeServer(std::shared_ptr<NameEntry> n, uint8_t open_mode, bool message_type, bool message_read)
      : PipeEnd(true, open_mode, message_type, message_read), name(std::move(n)) {}
  void closed() override;

  const std::shared_ptr<NameEntry> name;
  // Guarded by the service mutex.
  State state = State::listening;
  std::shared_ptr<Conn> conn;
  std::condition_variable changed;
};

struct NameEntry {
  std::string key;  // runtime directory + stem: names are per directory
  u16string folded;
  std::string socket_path, lock_path;
  int listen_fd = -1, lock_fd = -1;
  uint64_t listen_id = 0;
  uint8_t open_mode = 0;
  bool message_type = false;
  DWORD max_instances = 0, default_timeout = 0;
  std::vector<PipeServer*> instances;  // in creation order
  std::vector<uint64_t> waiters;       // parked WaitNamedPipeW requests, oldest first
  // When each waiter lately told "go" was told; one goes with each client
  // that takes an instance, or with time (kGrantTime).
  std::vector<std::chrono::steady_clock::time_point> grants;
};

// ---- the service ------------------------------------------------------------------------

struct Peer {
  int fd = -1;
  bool listener = false;
  bool waiting = false;
  std::shared_ptr<NameEntry> name;
  std::vector<char> request;
};

class Service {
 public:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NameEntry>> names;

  // Everything below runs with the mutex held.
  bool watch(int fd, bool listener, std::shared_ptr<NameEntry> name, uint64_t* id_out) {
    if (!start()) return false;
    uint64_t id = ++next_id_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    Peer& p = peers_[id];
    p.fd = fd;
    p.listener = listener;
    p.name = std::move(name);
    if (id_out) *id_out = id;
    return true;
  }
  // Stops watching; closes the descriptor unless the caller keeps it.
  void forget(uint64_t id, bool close_fd) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    if (close_fd) ::close(it->second.fd);
    peers_.erase(it);
  }
  void answer(uint64_t id, const NameEntry& n, uint8_t verdict) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Reply r{verdict, n.message_type, n.open_mode, 0, n.default_timeout};
    (void)!::send(it->second.fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
    forget(id, true);
  }
  // The name goes: every parked wait is over.
  void release_waiters(NameEntry& n, uint8_t verdict) {
    std::vector<uint64_t> w;
    w.swap(n.waiters);
    n.grants.clear();
    for (uint64_t id : w) answer(id, n, verdict);
  }
  // An instance listens (again), or a grant ran out: tell as many parked
  // waiters "go" as there are listening instances not promised to one yet.
  // Telling them all would send all but one back to waiting, two socket
  // connections each, for every instance that listens.
  void wake_waiters(NameEntry& n) {
    auto now = std::chrono::steady_clock::now();
    n.grants.erase(std::remove_if(n.grants.begin(), n.grants.end(),
                                  [&](auto t) { return now - t >= kGrantTime; }),
                   n.grants.end());
    size_t listening = 0;
    for (PipeServer* s : n.instances) listening += s->state == State::listening;
    size_t told = 0;
    while (told < n.waiters.size() && n.grants.size() < listening) {
      answer(n.waiters[told++], n, kOk);
      n.grants.push_back(now);
    }
    n.waiters.erase(n.waiters.begin(), n.waiters.begin() + static_cast<std::ptrdiff_t>(told));
    if (!n.grants.empty() && !n.waiters.empty() && !sweep_) {
      sweep_ = true;
      uint64_t one = 1;  // the service thread may sleep without a time-out
      if (std::this_thread::get_id() != thread_) (void)!::write(wakeup_, &one, sizeof one);
    }
  }

 private:
  bool start() {
    if (epoll_ >= 0) return true;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // peer ids start at 1
    if (wake < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      if (wake >= 0) ::close(wake);
      ::close(ep);
      return false;
    }
    epoll_ = ep;
    wakeup_ = wake;
    std::thread t([this] { run(); });
    thread_ = t.get_id();
    t.detach();
    return true;
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mutex);
        timeout = sweep_ ? static_cast<int>(kGrantTime.count()) : -1;
      }
      int n = ::epoll_wait(epoll_, events, 64, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex);
      for (int i = 0; i < n; i++) serve(events[i].data.u64);
      if (sweep_) sweep();
    }
  }

  // Grants run out: waiters still parked while an instance listens get their turn.
  void sweep() {
    sweep_ = false;
    for (auto& [key, name] : names)
      if (!name->waiters.empty() && !name->grants.empty()) wake_waiters(*name);
  }

  void serve(uint64_t id) {
    if (id == 0) {
      uint64_t count;
      (void)!::read(wakeup_, &count, sizeof count);
      return;
    }
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (p.listener) {
      for (;;) {
        int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        uint64_t peer = 0;
        if (!watch(fd, false, p.name, &peer)) {
          ::close(fd);
          continue;
        }
        // The client sends its request right after connecting: it is
        // usually here already, which spares a trip through epoll.
        serve(peer);
      }
    }
    if (p.waiting) {  // the waiting client gave up or went away
      NameEntry& n = *p.name;
      n.waiters.erase(std::remove(n.waiters.begin(), n.waiters.end(), id), n.waiters.end());
      return forget(id, true);
    }
    char buf[1024];
    ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) return forget(id, true);
    p.request.insert(p.request.end(), buf, buf + r);
    RequestHeader h;
    if (p.request.size() < sizeof h) return;
    std::memcpy(&h, p.request.data(), sizeof h);
    size_t need = sizeof h + h.chars * sizeof(WCHAR);
    if (p.request.size() < need) return;
    handle(id, h, u16string(reinterpret_cast<const WCHAR*>(p.request.data() + sizeof h), h.chars));
  }

  void handle(uint64_t id, const RequestHeader& h, const u16string& folded) {
    std::shared_ptr<NameEntry> name = peers_[id].name;
    NameEntry& n = *name;
    bool live = names.count(n.key) && names[n.key] == name;
    if (!live || folded != n.folded) return answer(id, n, kNotFound);
    PipeServer* free = nullptr;
    for (PipeServer* s : n.instances)
      if (s->state == State::listening) {
        free = s;
        break;
      }
    if (h.op == kOpWait) {
      if (free) return answer(id, n, kOk);
      Reply r{kWaiting, n.message_type, n.open_mode, 0, n.default_timeout};
      (void)!::send(peers_[id].fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
      peers_[id].waiting = true;
      n.waiters.push_back(id);
      return;
    }
    if (((h.want & kWantRead) && !(n.open_mode & PIPE_ACCESS_OUTBOUND)) ||
        ((h.want & kWantWrite) && !(n.open_mode & PIPE_ACCESS_INBOUND)))
      return answer(id, n, kDenied);
    if (!free) return answer(id, n, kBusy);
    int fd = peers_[id].fd;
    Reply r{kOk, n.message_type, n.open_mode, 0, n.default_timeout};
    // The verdict goes out before the server can write: it leads the stream.
    if (::send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof r))
      return forget(id, true);
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(fd);
    } catch (const std::bad_alloc&) {
      return forget(id, true);
    }
    forget(id, false);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    tune(fd);
    free->conn = std::move(conn);
    free->state = State::connected;
    if (!n.grants.empty()) n.grants.erase(n.grants.begin());  // whoever came, that promise is kept
    free->changed.notify_all();
  }

  int epoll_ = -1;
  int wakeup_ = -1;
  std::thread::id thread_;
  bool sweep_ = false;  // some name has waiters parked behind grants
  uint64_t next_id_ = 0;
  std::map<uint64_t, Peer> peers_;
};

Service& service() {
  static Service* s = new Service;  // never destroyed: the thread outlives main
  return *s;
}

// Gives up the name once its last instance is closed. Mutex held.
void drop_name(Service& svc, const std::shared_ptr<NameEntry>& name) {
  NameEntry& n = *name;
  auto it = svc.names.find(n.key);
  if (it != svc.names.end() && it->second == name) svc.names.erase(it);
  svc.release_waiters(n, kNotFound);
  if (n.listen_fd >= 0) {
    ::unlink(n.socket_path.c_str());
    if (n.listen_id)
      svc.forget(n.listen_id, true);
    else
      ::close(n.listen_fd);
  }
  n.listen_id = 0;
  n.listen_fd = -1;
  if (n.lock_fd >= 0) {
    ::unlink(n.lock_path.c_str());  // still locked: nobody can take the old file
    ::close(n.lock_fd);
    n.lock_fd = -1;
  }
}

void PipeServer::closed() {
  Service& svc = service();
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(svc.mutex);
    state = State::closed;
    c = std::move(conn);
    auto& list = name->instances;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) drop_name(svc, name);
    changed.notify_all();
  }
  if (c) c->end(kClosed, true);
}

// Claims a name in the runtime directory: the lock file says whether a live
// process holds it; a socket left by a dead one is replaced.
DWORD claim_name(NameEntry& n, const std::string& dir, const std::string& file) {
  n.lock_path = dir + "/" + file + ".lock";
  n.socket_path = dir + "/" + file;
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = ::open(n.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_PATH_NOT_FOUND;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;  // instances of this name live in another process
    }
    struct stat a, b;
    if (::fstat(fd, &a) == 0 && ::stat(n.lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      n.lock_fd = fd;
      break;
    }
    ::close(fd);  // the file was replaced while we locked it
  }
  if (n.lock_fd < 0) return ERROR_ACCESS_DENIED;
  ::unlink(n.socket_path.c_str());
  n.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  SocketAddress addr(dir, file);
  if (n.listen_fd < 0 || addr.len == 0 || ::bind(n.listen_fd, addr.get(), addr.len) != 0 ||
      ::listen(n.listen_fd, 128) != 0) {
    DWORD e = errno == EMFILE || errno == ENFILE ? ERROR_NO_SYSTEM_RESOURCES : ERROR_ACCESS_DENIED;
    if (n.listen_fd >= 0) ::close(n.listen_fd);
    n.listen_fd = -1;
    ::unlink(n.lock_path.c_str());
    ::close(n.lock_fd);
    n.lock_fd = -1;
    return e;
  }
  return ERROR_SUCCESS;
}

// ---- client side of the service protocol ----------------------------------------------

// Connects to the name's socket and sends a request; -1 with *error set when
// nothing listens there.
int ask(const PipeName& name, uint8_t op, uint8_t want, DWORD* error) {
  std::string dir;
  if (!runtime_dir(&dir, error)) return -1;
  SocketAddress addr(dir, name.stem);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_NO_SYSTEM_RESOURCES;
    return -1;
  }
  int r;
  do r = addr.len ? ::connect(fd, addr.get(), addr.len) : (errno = ENAMETOOLONG, -1);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = errno == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    ::close(fd);
    return -1;
  }
  std::vector<char> req(sizeof(RequestHeader) + name.folded.size() * sizeof(WCHAR));
  RequestHeader h{op, want, static_cast<uint16_t>(name.folded.size())};
  std::memcpy(req.data(), &h, sizeof h);
  std::memcpy(req.data() + sizeof h, name.folded.data(), name.folded.size() * sizeof(WCHAR));
  if (!send_all(fd, req.data(), req.size())) {
    *error = ERROR_FILE_NOT_FOUND;
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- shared pieces of the calls ------------------------------------------------------------

std::shared_ptr<PipeEnd> find_end(HANDLE h) { return lookup_as<PipeEnd>(h, Kind::pipe); }

// The connection a read, write or peek works on, or null with the error that
// the end's state gives.
std::shared_ptr<Conn> current(PipeEnd& e, DWORD* error) {
  if (!e.server) return static_cast<PipeClient&>(e).conn;
  auto& s = static_cast<PipeServer&>(e);
  std::lock_guard lock(service().mutex);
  switch (s.state) {
    case State::connected: return s.conn;
    case State::listening: *error = ERROR_PIPE_LISTENING; break;
    case State::disconnected: *error = ERROR_PIPE_NOT_CONNECTED; break;
    case State::closed: *error = ERROR_INVALID_HANDLE; break;
  }
  return nullptr;
}

// The checks every transfer makes first: the connection to use, with the end
// it belongs to, or null with the last error set.
std::shared_ptr<Conn> begin_transfer(HANDLE h, bool reading, LPOVERLAPPED overlapped, const void* buffer,
                                     DWORD size, std::shared_ptr<PipeEnd>* end) {
  auto e = find_end(h);
  if (!e) return nullptr;
  if (overlapped) return fail(ERROR_INVALID_PARAMETER), nullptr;
  bool allowed = reading ? e->can_read() : e->can_write();
  if (!e->server) allowed = allowed && (static_cast<PipeClient&>(*e).want & (reading ? kWantRead : kWantWrite));
  if (!allowed) return fail(ERROR_ACCESS_DENIED), nullptr;
  DWORD error = 0;
  auto c = current(*e, &error);
  if (!c) return fail(error), nullptr;
  if (!buffer && size) return fail(ERROR_NOACCESS), nullptr;
  *end = std::move(e);
  return c;
}

DWORD read_failure(const PipeEnd& e, const Conn& c) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  if (e.server || c.local == kClosed) return ERROR_BROKEN_PIPE;
  return c.remote == kDisconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

DWORD write_failure(const PipeEnd& e, Conn& c) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  if (e.server || c.local == kClosed) return ERROR_NO_DATA;
  if (c.read_mutex.try_lock()) {
    c.learn_remote();
    c.read_mutex.unlock();
  }
  return c.remote == kClosed ? ERROR_NO_DATA : ERROR_PIPE_NOT_CONNECTED;
}

// Hands a new end to the table; an end that finds no slot is closed again.
HANDLE publish(const std::shared_ptr<PipeEnd>& end) {
  HANDLE h = insert_handle(end);
  if (!h) {
    DWORD e = GetLastError();
    end->closed();
    return fail(e), INVALID_HANDLE_VALUE;
  }
  return h;
}

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD, DWORD, DWORD default_timeout, LPSECURITY_ATTRIBUTES) {
  PipeName pn;
  if (DWORD e = check_name(name, &pn, {ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_INVALID_NAME}))
    return fail(e), INVALID_HANDLE_VALUE;
  const uint8_t access = open_mode & PIPE_ACCESS_DUPLEX;
  const bool message_type = pipe_mode & PIPE_TYPE_MESSAGE;
  const bool message_read = pipe_mode & PIPE_READMODE_MESSAGE;
  if (!access || (open_mode & FILE_FLAG_OVERLAPPED) || (message_read && !message_type) ||
      max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES)
    return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  if (pipe_mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;
  DWORD error = 0;
  std::string dir;
  if (!runtime_dir(&dir, &error)) return fail(error), INVALID_HANDLE_VALUE;

  Service& svc = service();
  std::unique_lock lock(svc.mutex);
  std::shared_ptr<NameEntry> entry;
  std::shared_ptr<PipeServer> server;
  try {
    std::string key = dir + "/" + pn.stem;
    auto it = svc.names.find(key);
    if (it != svc.names.end()) {
      entry = it->second;
      if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) || entry->open_mode != access || entry->folded != pn.folded)
        return fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
      if (entry->max_instances != PIPE_UNLIMITED_INSTANCES && entry->instances.size() >= entry->max_instances)
        return fail(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
    } else {
      entry = std::make_shared<NameEntry>();
      entry->key = key;
      entry->folded = pn.folded;
      entry->open_mode = access;
      entry->message_type = message_type;
      entry->max_instances = max_instances;
      entry->default_timeout = default_timeout ? default_timeout : kDefaultWaitMs;
      if (DWORD e = claim_name(*entry, dir, pn.stem)) return fail(e), INVALID_HANDLE_VALUE;
      if (!svc.watch(entry->listen_fd, true, entry, &entry->listen_id)) {
        drop_name(svc, entry);
        return fail(ERROR_NO_SYSTEM_RESOURCES), INVALID_HANDLE_VALUE;
      }
      svc.names[key] = entry;
    }
    server = std::make_shared<PipeServer>(entry, access, message_type, message_read);
    entry->instances.push_back(server.get());
  } catch (const std::bad_alloc&) {
    if (entry && entry->instances.empty()) drop_name(svc, entry);
    return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
  }
  svc.wake_waiters(*entry);
  lock.unlock();
  return publish(server);
}

BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!e->server) return fail(ERROR_INVALID_FUNCTION), FALSE;
  if (overlapped) return fail(ERROR_INVALID_PARAMETER), FALSE;
  auto& s = static_cast<PipeServer&>(*e);
  Service& svc = service();
  std::unique_lock lock(svc.mutex);
  switch (s.state) {
    case State::connected:
      return fail(peer_hung_up(s.conn->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED), FALSE;
    case State::disconnected:
      s.state = State::listening;
      svc.wake_waiters(*s.name);
      break;
    case State::listening: break;
    case State::closed: return fail(ERROR_INVALID_HANDLE), FALSE;
  }
  s.changed.wait(lock, [&] { return s.state != State::listening; });
  if (s.state != State::connected) return fail(ERROR_BROKEN_PIPE), FALSE;
  return TRUE;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE pipe) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!e->server) return fail(ERROR_NOT_SUPPORTED), FALSE;
  auto& s = static_cast<PipeServer&>(*e);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(service().mutex);
    switch (s.state) {
      case State::connected: break;
      case State::listening: return fail(ERROR_PIPE_LISTENING), FALSE;
      case State::disconnected: return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
      case State::closed: return fail(ERROR_INVALID_HANDLE), FALSE;
    }
    c = std::move(s.conn);
    s.state = State::disconnected;
  }
  c->end(kDisconnected, true);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags,
                          HANDLE) {
  PipeName pn;
  // This layer has pipes only: any other name is a file that is not there.
  if (DWORD e = check_name(name, &pn, {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND}))
    return fail(e), INVALID_HANDLE_VALUE;
  if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING || (flags & FILE_FLAG_OVERLAPPED))
    return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  uint8_t want = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | 1u)) want |= kWantRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | 2u)) want |= kWantWrite;
  DWORD error = 0;
  int fd = ask(pn, kOpConnect, want, &error);
  if (fd < 0) return fail(error), INVALID_HANDLE_VALUE;
  Reply r{};
  if (!recv_reply(fd, &r, kReplyTimeoutMs)) r.verdict = kNotFound;
  if (r.verdict != kOk) {
    ::close(fd);
    return fail(r.verdict == kBusy ? ERROR_PIPE_BUSY : r.verdict == kDenied ? ERROR_ACCESS_DENIED
                                                                            : ERROR_FILE_NOT_FOUND),
           INVALID_HANDLE_VALUE;
  }
  tune(fd);
  std::shared_ptr<PipeClient> client;
  try {
    client = std::make_shared<PipeClient>(std::make_shared<Conn>(fd), want, r.open_mode, r.message_type != 0);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
  }
  return publish(client);
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  PipeName pn;
  if (DWORD e = check_name(name, &pn, {ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}))
    return fail(e), FALSE;
  DWORD error = 0;
  int fd = ask(pn, kOpWait, 0, &error);
  if (fd < 0) return fail(error == ERROR_PIPE_BUSY ? ERROR_SEM_TIMEOUT : error), FALSE;
  Reply r{};
  if (!recv_reply(fd, &r, kReplyTimeoutMs)) r.verdict = kNotFound;
  if (r.verdict == kWaiting) {
    DWORD ms = timeout == NMPWAIT_USE_DEFAULT_WAIT ? r.default_timeout : timeout;
    int wait_ms = ms == NMPWAIT_WAIT_FOREVER || ms > INT32_MAX ? -1 : static_cast<int>(ms);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n > 0) {
        if (recv_all(fd, &r, sizeof r) != 1) r.verdict = kNotFound;
        break;
      }
      if (n == 0 || errno != EINTR) {
        r.verdict = kWaiting;
        break;
      }
      if (wait_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
    }
  }
  ::close(fd);
  switch (r.verdict) {
    case kOk: return TRUE;
    case kWaiting: return fail(ERROR_SEM_TIMEOUT), FALSE;
    default: return fail(ERROR_FILE_NOT_FOUND), FALSE;
  }
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!mode) return TRUE;
  if (*mode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if ((*mode & PIPE_READMODE_MESSAGE) && !e->message_type) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if (*mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED), FALSE;  // every call here blocks
  e->message_read = (*mode & PIPE_READMODE_MESSAGE) != 0;
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(file, true, overlapped, buffer, to_read, &e);
  if (!c) return FALSE;
  const bool message_read = e->message_read;
  if (!to_read && !message_read) return TRUE;

  std::lock_guard lock(c->read_mutex);
  if (!e->server) {
    c->learn_remote();
    if (c->remote == kDisconnected) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  }
  if (!c->in_message) {
    FrameHeader h;
    if (recv_all(c->fd, &h, sizeof h) != 1) return fail(read_failure(*e, *c)), FALSE;
    if (h.kind != kFrameData) {
      c->remote = h.kind == kFrameDisconnected ? kDisconnected : kClosed;
      return fail(read_failure(*e, *c)), FALSE;
    }
    c->left = h.length;
    c->in_message = true;
  }
  DWORD take = c->left < to_read ? c->left : to_read;
  if (take && recv_all(c->fd, buffer, take) != 1) {
    c->in_message = false;  // the peer went away in the middle of the message
    return fail(read_failure(*e, *c)), FALSE;
  }
  c->left -= take;
  if (!c->left) c->in_message = false;
  if (read) *read = take;
  if (c->left && message_read) return fail(ERROR_MORE_DATA), FALSE;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(file, false, overlapped, buffer, to_write, &e);
  if (!c) return FALSE;
  if (!to_write && !e->message_type) return TRUE;  // a byte stream has nothing to send

  std::lock_guard lock(c->write_mutex);
  FrameHeader h{to_write, kFrameData};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(buffer), to_write}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = to_write ? 2 : 1;
  size_t left = sizeof h + to_write;
  while (left) {
    ssize_t r = ::sendmsg(c->fd, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(write_failure(*e, *c)), FALSE;
    left -= static_cast<size_t>(r);
    size_t n = static_cast<size_t>(r);
    while (n && m.msg_iovlen) {
      if (n >= m.msg_iov->iov_len) {
        n -= m.msg_iov->iov_len;
        m.msg_iov++;
        m.msg_iovlen--;
      } else {
        m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + n;
        m.msg_iov->iov_len -= n;
        n = 0;
      }
    }
  }
  if (written) *written = to_write;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
  auto e = find_end(file);
  if (!e) return FALSE;
  DWORD error = 0;
  auto c = current(*e, &error);
  if (!c) return TRUE;  // a server end without a client has nothing to flush
  if (!e->server) {
    if (c->read_mutex.try_lock()) {
      c->learn_remote();
      c->read_mutex.unlock();
    }
    if (c->remote == kDisconnected) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  }
  // The kernel counts our bytes that the peer has not read yet; a peer that
  // goes away drops them, which ends the wait as well.
  long pause = 20;
  for (;;) {
    int unread = 0;
    if (::ioctl(c->fd, SIOCOUTQ, &unread) != 0 || unread <= 0) return TRUE;
    if (c->local != kNone) return fail(read_failure(*e, *c)), FALSE;
    sleep_us(pause);
    if (pause < 2000) pause *= 2;
  }
}

BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD buffer_size, LPDWORD read, LPDWORD total_available,
                          LPDWORD left_this_message) {
  if (read) *read = 0;
  if (total_available) *total_available = 0;
  if (left_this_message) *left_this_message = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(pipe, true, nullptr, nullptr, 0, &e);
  if (!c) {
    DWORD error = GetLastError();  // a server end without a client is no pipe to look into
    return fail(error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_PIPE_LISTENING ? ERROR_BAD_PIPE : error), FALSE;
  }
  std::lock_guard lock(c->read_mutex);
  if (!e->server) {
    c->learn_remote();
    if (c->remote == kDisconnected) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  }
  // Look at what is queued without taking it: the current message's rest,
  // then whole frames.
  constexpr size_t kLookLimit = 16u << 20;
  int queued = 0;
  if (::ioctl(c->fd, FIONREAD, &queued) != 0) queued = 0;
  std::vector<char> q;
  ssize_t got = 0;
  if (queued > 0) {
    try {
      q.resize(static_cast<size_t>(queued) < kLookLimit ? static_cast<size_t>(queued) : kLookLimit);
    } catch (const std::bad_alloc&) {
      return fail(ERROR_NOT_ENOUGH_MEMORY), FALSE;
    }
    got = ::recv(c->fd, q.data(), q.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) got = 0;
  }
  const size_t have = static_cast<size_t>(got);
  size_t pos = 0, first = 0, first_len = 0, message_left = 0, total = 0;
  bool have_message = false, ended = false;
  if (c->in_message) {
    have_message = true;
    message_left = c->left;
    first_len = c->left < have ? c->left : have;
    total = first_len;
    pos = c->left;
  }
  while (pos + sizeof(FrameHeader) <= have) {
    FrameHeader h;
    std::memcpy(&h, q.data() + pos, sizeof h);
    if (h.kind != kFrameData) {
      ended = true;
      break;
    }
    size_t body = pos + sizeof h;
    size_t present = body + h.length <= have ? h.length : have - body;
    if (!have_message) {
      have_message = true;
      first = body;
      first_len = present;
      message_left = h.length;
    }
    total += present;
    pos = body + h.length;
  }
  if (static_cast<size_t>(queued) > have) total += static_cast<size_t>(queued) - have;
  if (!have_message && (ended || peer_hung_up(c->fd))) return fail(read_failure(*e, *c)), FALSE;
  size_t copy = buffer ? (buffer_size < first_len ? buffer_size : first_len) : 0;
  if (copy) std::memcpy(buffer, q.data() + first, copy);
  if (read) *read = static_cast<DWORD>(copy);
  if (total_available) *total_available = static_cast<DWORD>(total);
  if (left_this_message && e->message_type) *left_this_message = static_cast<DWORD>(message_left - copy);
  return TRUE;
}

}  // extern "C"
