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
// Every WriteFile is one frame: a 4-byte length and the bytes. Message reads
// take at most the rest of the current frame, which keeps message boundaries
// and the ERROR_MORE_DATA partial reads; byte reads go on into the frames
// already queued. Payloads go straight between the caller's buffer and the
// socket.
//
// Both ends of a connection also map one shared page (a sealed memfd the
// server passes with its "connected" answer): how each end ended the
// connection, so the client answers as Windows does even when the server's
// process died or another of its threads was writing, and how many bytes
// each end has read of the other's writes. A write completes once no more of
// its bytes are unread than the reader's buffer size given to
// CreateNamedPipeW (the Win32 quota); FlushFileBuffers waits until none are.
// A read that has found its message claims in the page the bytes it will
// copy, and a write may complete as soon as what lies beyond the claims fits
// the quota: so a writer's next message goes into the socket while the
// reader copies this one, as on Windows, where a write fills a pending read.
// Writers sleep on a futex in the page that readers bump.
#include "futex.h"
#include "handle_table.h"
#include "shared.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
constexpr size_t kMaxPathChars = 32767;  // the most a Win32 path can hold
constexpr DWORD kDefaultWaitMs = 50;   // a default time-out of 0 means this
constexpr int kSocketBuffer = 4 << 20;
constexpr int kReplyTimeoutMs = 10000;
// A writer whose reader has less than kEarlyBytes of its write left to take
// spins up to kSpinNs before it sleeps; the reader wakes a sleeping writer
// from kEarlyBytes before the end. Reads take at most kReadChunk per call, so
// that a writer sees the reader's progress during a long message.
constexpr uint64_t kEarlyBytes = 256u << 10;
constexpr long kSpinNs = 100 * 1000;
constexpr DWORD kReadChunk = 128u << 10;
// A waiter told "go" holds a listening instance for this long; if no client
// has taken an instance by then, the next parked waiter is told too.
constexpr auto kGrantTime = std::chrono::milliseconds(20);

// ---- names ------------------------------------------------------------------

enum class NameError { none, missing, not_pipe, empty, too_long };

struct PipeName {
  u16string folded;  // after the prefix, upper-cased
  std::string stem;  // file name stem in the runtime directory
};

// The name as Win32 makes it of a "\\.\" path before the lookup (Wine's
// collapse_path, as Windows does it): '/' is '\', runs of '\' are one, "."
// and ".." components go, a dot that ends a directory component goes, and so
// do the dots and spaces that end the name. The first `mark` characters stay.
void collapse(u16string& p, size_t mark) {
  for (WCHAR& c : p)
    if (c == u'/') c = u'\\';
  size_t w = mark > 1 ? mark : 1;
  for (size_t r = w; r < p.size(); r++)
    if (p[r] != u'\\' || p[w - 1] != u'\\') p[w++] = p[r];
  p.resize(w);
  size_t i = mark;
  while (i < p.size()) {
    const size_t n = p.size();
    if (p[i] == u'.') {
      if (i + 1 < n && p[i + 1] == u'\\') {  // ".\"
        p.erase(i, 2);
        continue;
      }
      if (i + 1 == n) {  // a final "." goes with the separator before it
        p.resize(i > mark ? i - 1 : i);
        i = p.size();
        continue;
      }
      if (p[i + 1] == u'.' && (i + 2 == n || p[i + 2] == u'\\')) {  // "..": the component before it goes too
        size_t start = i;
        if (i > mark) {
          start--;
          while (start > mark && p[start - 1] != u'\\') start--;
          if (i + 2 == n && start > mark) start--;
        }
        if (i + 2 == n) {
          p.resize(start);
          i = start;
        } else {
          p.erase(start, i + 3 - start);
          i = start;
        }
        continue;
      }
    }
    while (i < p.size() && p[i] != u'\\') i++;
    if (i < p.size()) {
      if (i > mark && p[i - 1] == u'.')
        p.erase(i - 1, 1);  // i now points past the separator
      else
        i++;
    }
  }
  while (i > mark && (p[i - 1] == u' ' || p[i - 1] == u'.')) i--;
  p.resize(i);
}

NameError parse_name(LPCWSTR name, PipeName* out) {
  if (!name || !name[0]) return NameError::missing;
  size_t length = 0;
  while (name[length])
    if (++length > kMaxPathChars) return NameError::too_long;
  u16string path(name, length);
  // Only "\\.\" paths are normalised; both separators start one.
  auto sep = [](WCHAR c) { return c == u'\\' || c == u'/'; };
  if (length < 4 || !sep(path[0]) || !sep(path[1]) || path[2] != u'.' || !sep(path[3])) return NameError::not_pipe;
  collapse(path, 4);
  static const char prefix[] = "\\\\.\\PIPE\\";
  if (path.size() < kPrefixChars) return NameError::not_pipe;
  for (size_t i = 0; i < kPrefixChars; i++)
    if (upcase(path[i]) != static_cast<WCHAR>(prefix[i])) return NameError::not_pipe;
  const size_t n = path.size() - kPrefixChars;
  if (n > kMaxNameChars) return NameError::too_long;
  if (n == 0) return NameError::empty;
  out->folded.resize(n);
  // Two independent 64-bit FNV-1a hashes; the service also compares the full
  // name, so a collision can only refuse a name, never join two.
  uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
  for (size_t i = 0; i < n; i++) {
    WCHAR c = upcase(path[kPrefixChars + i]);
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

struct FrameHeader {
  uint32_t length;  // the bytes of one WriteFile follow
};

enum : uint8_t { kOpConnect = 'C', kOpWait = 'W' };
// kWantMost: MAXIMUM_ALLOWED, which the pipe's direction does not limit.
enum : uint8_t { kWantRead = 1, kWantWrite = 2, kWantMost = 4 };
struct RequestHeader {
  uint8_t op;
  uint8_t want;
  uint16_t chars;  // followed by the folded name
};

enum : uint8_t { kOk = 'K', kBusy = 'B', kNotFound = 'N', kDenied = 'A', kWaiting = 'T', kNoResources = 'R' };
// A kOk answer to kOpConnect carries the connection's shared page (SCM_RIGHTS).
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

// Waits for a whole reply, and takes the descriptor that comes with it into
// *passed (when asked for; else any is closed). False on time-out, end of
// stream or error.
bool recv_reply(int fd, Reply* reply, int timeout_ms, int* passed = nullptr) {
  if (passed) *passed = -1;
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{reply, sizeof *reply};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(fd, &m, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  // Take every descriptor that came, so none leaks; keep one at most.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int passed_fd;
      std::memcpy(&passed_fd, CMSG_DATA(c) + i * sizeof(int), sizeof passed_fd);
      if (passed && *passed < 0)
        *passed = passed_fd;
      else
        ::close(passed_fd);
    }
  }
  if (got != static_cast<ssize_t>(sizeof *reply)) {
    if (passed && *passed >= 0) ::close(*passed), *passed = -1;
    return false;
  }
  return true;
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

// ---- the shared page of a connection -------------------------------------------------

enum Reason : uint8_t { kNone = 0, kDisconnected = 1, kClosed = 2 };
enum Side : uint8_t { kServerSide = 0, kClientSide = 1 };

// Mapped by both ends, possibly in two processes; indexed by Side.
struct LinkPage {
  std::atomic<uint32_t> ended[2];     // Reason: how that end ended the connection
  std::atomic<uint32_t> progress[2];  // futex word of that end's writers: bumped when the peer reads or an end comes
  std::atomic<uint32_t> sleepers[2];  // that end's writers (and flushes) asleep on progress
  std::atomic<uint64_t> taken[2];     // payload bytes that end has read of the other's writes
  std::atomic<uint64_t> wanted[2];    // what that end's sleeping writer waits for the other to have taken
  std::atomic<uint32_t> client_done;  // the client no longer looks at the page: it may serve another connection
  uint32_t quota[2];                  // bytes that end's writes may leave unread (the reader's buffer size)
  // Payload bytes of the other's writes that end's reads under way will
  // take: a read that has found its message claims what it will copy, as a
  // Win32 write hands its bytes to a pending read at once. At least taken.
  // Last, so that a peer built before it ignores it.
  std::atomic<uint64_t> claimed[2];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the page is shared between processes");
constexpr size_t kPageBytes = 4096;
static_assert(sizeof(LinkPage) <= kPageBytes);

// Pages are kept and used again, on both sides: a new memfd, its mapping and
// its unmapping for every connection cost more than all else a connection
// does (unmapping in a process of several threads interrupts every CPU that
// runs one of them).
//
// The server's pages: each a sealed memfd (passed with every connection it
// serves) and our mapping. A page comes back once our end has let go and the
// client either said it is done or its process is gone.
class ServerPages {
 public:
  // A page for a new connection, or false when the system has none left.
  bool take(uint32_t server_quota, uint32_t client_quota, pid_t client, int* fd, LinkPage** page) {
    std::lock_guard lock(mutex_);
    reclaim();
    if (!room(out_) || !room(free_)) return false;
    Page p{};
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    } else if (!make(&p)) {
      return false;
    }
    LinkPage* lp = new (p.page) LinkPage{};  // the previous connection is over on both sides
    lp->quota[kServerSide] = server_quota;
    lp->quota[kClientSide] = client_quota;
    p.client = client;
    p.server_done = false;
    out_.push_back(p);  // room was made above
    *fd = p.fd;
    *page = lp;
    return true;
  }
  // Our end lets go of the page.
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    for (Page& p : out_)
      if (p.page == page) p.server_done = true;
  }

 private:
  struct Page {
    int fd;
    LinkPage* page;
    pid_t client;
    bool server_done;
  };

  static bool make(Page* p) {
    int fd = ::memfd_create("prnrelay-pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    void* m = MAP_FAILED;
    if (::ftruncate(fd, kPageBytes) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
      m = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    p->fd = fd;
    p->page = static_cast<LinkPage*>(m);
    return true;
  }

  void reclaim() {
    for (size_t i = 0; i < out_.size();) {
      Page& p = out_[i];
      bool back = p.server_done && (p.page->client_done.load() ||
                                    (p.client > 0 && ::kill(p.client, 0) != 0 && errno == ESRCH));
      if (!back || !room(free_)) {
        i++;
        continue;
      }
      free_.push_back(p);
      out_[i] = out_.back();
      out_.pop_back();
    }
  }
  // Space for one more, so that a push cannot throw.
  static bool room(std::vector<Page>& v) {
    if (v.size() < v.capacity()) return true;
    try {
      v.reserve(v.capacity() * 2 + 8);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::mutex mutex_;
  std::vector<Page> free_, out_;
};

ServerPages& server_pages() {
  static ServerPages* pages = new ServerPages;  // never destroyed: connections may outlive main
  return *pages;
}

// The client's mappings of the pages servers passed, by file: a server that
// passes the same page again finds it mapped already.
class ClientPages {
 public:
  // Maps (or finds) the page behind a passed descriptor, once it is known
  // not to shrink under us; null otherwise. The descriptor is closed.
  LinkPage* take(int fd) {
    struct stat st;
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kPageBytes);
    std::lock_guard lock(mutex_);
    for (Mapping& m : mappings_)
      if (usable && m.dev == st.st_dev && m.ino == st.st_ino && !m.users) {
        ::close(fd);
        m.users = 1;
        return m.page;
      }
    void* m = MAP_FAILED;
    int seals = usable ? ::fcntl(fd, F_GET_SEALS) : -1;
    if (seals >= 0 && (seals & F_SEAL_SHRINK))
      m = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return nullptr;
    try {
      if (mappings_.size() >= kKept) forget_one();
      mappings_.push_back({st.st_dev, st.st_ino, static_cast<LinkPage*>(m), 1});
    } catch (const std::bad_alloc&) {
      ::munmap(m, kPageBytes);
      return nullptr;
    }
    return static_cast<LinkPage*>(m);
  }
  // The connection is over for us: the server may use the page again.
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    page->client_done.store(1);
    for (Mapping& m : mappings_)
      if (m.page == page) m.users = 0;
  }

 private:
  static constexpr size_t kKept = 64;
  struct Mapping {
    dev_t dev;
    ino_t ino;
    LinkPage* page;
    int users;
  };
  void forget_one() {
    for (size_t i = 0; i < mappings_.size(); i++)
      if (!mappings_[i].users) {
        ::munmap(mappings_[i].page, kPageBytes);
        mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
  std::mutex mutex_;
  std::vector<Mapping> mappings_;
};

ClientPages& client_pages() {
  static ClientPages* pages = new ClientPages;  // never destroyed, as above
  return *pages;
}

// ---- connections ------------------------------------------------------------------

// One connected socket and its page, shared by the end that uses it and by
// the calls in flight on it: both go when the last of them lets go.
struct Conn {
  Conn(int f, LinkPage* p, Side s) : fd(f), page(p), side(s) {}
  ~Conn() {
    ::close(fd);
    if (side == kServerSide)
      server_pages().give_back(page);
    else
      client_pages().give_back(page);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  LinkPage* const page;
  const Side side;
  std::mutex read_mutex;   // one reader at a time keeps the framing
  std::mutex write_mutex;  // one writer at a time keeps messages whole
  uint32_t left = 0;       // unread bytes of the current message (read_mutex)
  bool in_message = false;
  std::atomic<uint64_t> written{0};    // payload bytes our writes have sent
  std::atomic<uint8_t> local{kNone};   // how our side ended it

  Side peer() const { return side == kServerSide ? kClientSide : kServerSide; }

  // How the other end ended the connection; a peer whose process went away
  // without a word closed its handle.
  uint8_t remote() const {
    uint32_t r = page->ended[peer()].load();
    if (r != kNone) return static_cast<uint8_t>(r);
    return peer_hung_up(fd) ? kClosed : kNone;
  }

  // A read of ours will take the next n bytes of the peer's writes (they are
  // in the socket or on their way): a writer waiting for them may go.
  void claim(size_t n) {
    auto& claimed = page->claimed[side];
    uint64_t upto = page->taken[side].load() + n;
    if (upto <= claimed.load()) return;
    claimed.store(upto);
    uint32_t sleeping = page->sleepers[peer()].load();
    if (sleeping && (sleeping > 1 || upto >= page->wanted[peer()].load())) wake(peer());
  }

  // We have read n more bytes: the peer's writers may be done.
  // A sleeping writer is woken a little before its bytes are all taken, so
  // that it is running (spinning) when they are, and its next write is under
  // way before this reader runs dry.
  void took(size_t n) {
    uint64_t now = page->taken[side].fetch_add(n) + n;
    uint32_t sleeping = page->sleepers[peer()].load();
    if (sleeping && (sleeping > 1 || now + kEarlyBytes >= page->wanted[peer()].load())) wake(peer());
  }

  void wake(Side s) {
    page->progress[s].fetch_add(1);
    futex_wake(futex_word(page->progress[s]), INT_MAX, true);
  }
  void wake_if_sleeping(Side s) {
    page->progress[s].fetch_add(1);
    if (page->sleepers[s].load()) futex_wake(futex_word(page->progress[s]), INT_MAX, true);
  }

  // Our side ends the connection: the peer learns how from the page, and
  // every call blocked on the socket or the page wakes.
  void end(Reason reason) {
    uint8_t expected = kNone;
    if (!local.compare_exchange_strong(expected, reason)) return;
    page->ended[side].store(reason);
    wake_if_sleeping(kServerSide);
    wake_if_sleeping(kClientSide);
    ::shutdown(fd, SHUT_RDWR);
  }

  // How far the peer has read our bytes; with `claims`, counting those its
  // reads under way will take.
  uint64_t reached(bool claims) const {
    uint64_t taken = page->taken[peer()].load();
    if (!claims) return taken;
    uint64_t claimed = page->claimed[peer()].load();
    return claimed > taken ? claimed : taken;
  }

  // Waits until the peer has read our bytes up to `target` (or, with
  // `claims`, has reads under way that take them); false when the
  // connection ended first. A peer process that dies says nothing, so the
  // socket is looked at now and then.
  bool wait_taken(uint64_t target, bool claims) {
    const timespec look{0, 20 * 1000 * 1000};
    for (;;) {
      if (spin_until_taken(target, claims)) return true;
      page->sleepers[side].fetch_add(1);
      page->wanted[side].store(target);
      uint32_t seen = page->progress[side].load();
      bool done = reached(claims) >= target;
      bool over = local.load() != kNone || page->ended[peer()].load() != kNone;
      long r = 0;
      if (!done && !over) r = futex_wait_for(futex_word(page->progress[side]), seen, &look, true);
      page->sleepers[side].fetch_sub(1);
      if (done || reached(claims) >= target) return true;
      if (over) return false;
      if (r != 0 && errno == ETIMEDOUT && peer_hung_up(fd)) return reached(claims) >= target;
    }
  }

  // Spins while the reader is near the target (a reader taking our bytes
  // right now is done within microseconds; a futex round trip between the
  // messages of a bulk transfer costs more). True once the target is taken.
  bool spin_until_taken(uint64_t target, bool claims) {
    uint64_t at = reached(claims);
    if (at >= target) return true;
    if (target - at > kEarlyBytes) return false;
    timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned i = 1;; i++) {
      __builtin_ia32_pause();
      if (reached(claims) >= target) return true;
      if (i % 64) continue;
      if (local.load() != kNone || page->ended[peer()].load() != kNone) return false;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kSpinNs) return false;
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
  // A pipe handle is a file handle: waiting on it returns at once, as on
  // Windows (no overlapped I/O is ever pending on it here).
  DWORD wait(DWORD) override { return WAIT_OBJECT_0; }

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
  void closed() override { conn->end(kClosed); }
  const std::shared_ptr<Conn> conn;
  const uint8_t want;  // kWantRead / kWantWrite as granted
};

enum class State { listening, connected, disconnected, closed };

class PipeServer final : public PipeEnd {
 public:
  PipeServer(std::shared_ptr<NameEntry> n, uint8_t open_mode, bool message_type, bool message_read, DWORD in_size,
             DWORD out_size)
      : PipeEnd(true, open_mode, message_type, message_read), name(std::move(n)), in_size(in_size),
        out_size(out_size) {}
  void closed() override;

  const std::shared_ptr<NameEntry> name;
  const DWORD in_size, out_size;  // buffer sizes: the quotas of client and server writes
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
    ucred cred{};
    socklen_t cred_size = sizeof cred;
    pid_t client = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) == 0 ? cred.pid : 0;
    int page_fd = -1;
    LinkPage* page = nullptr;
    if (!server_pages().take(free->out_size, free->in_size, client, &page_fd, &page))
      return answer(id, n, kNoResources);
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(fd, page, kServerSide);
    } catch (const std::bad_alloc&) {
      page->client_done.store(1);  // it never reached the client
      server_pages().give_back(page);
      return answer(id, n, kNoResources);
    }
    forget(id, false);  // the connection owns the socket now
    // The verdict goes out before the server can write: it leads the stream.
    Reply r{kOk, n.message_type, n.open_mode, 0, n.default_timeout};
    iovec iov{&r, sizeof r};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &page_fd, sizeof page_fd);
    ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(sizeof r)) {  // the client went away: the connection goes
      page->client_done.store(1);
      return;
    }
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
  if (c) c->end(kClosed);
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
  // A client may do what it was granted: the open refused the directions
  // that the pipe does not have, unless MAXIMUM_ALLOWED took them all.
  bool allowed = e->server ? (reading ? e->can_read() : e->can_write())
                           : (static_cast<PipeClient&>(*e).want & (reading ? kWantRead : kWantWrite)) != 0;
  if (!allowed) return fail(ERROR_ACCESS_DENIED), nullptr;
  DWORD error = 0;
  auto c = current(*e, &error);
  if (!c) return fail(error), nullptr;
  // Windows' codes for a missing buffer differ by direction (Wine pins both).
  if (!buffer && size) return fail(reading ? ERROR_NOACCESS : ERROR_INVALID_USER_BUFFER), nullptr;
  *end = std::move(e);
  return c;
}

DWORD read_failure(const PipeEnd& e, const Conn& c) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  if (e.server || c.local == kClosed) return ERROR_BROKEN_PIPE;
  return c.remote() == kDisconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

// A write that finds the connection over fails with "no data"; one that was
// under way when the peer closed, with "broken pipe" (so Windows fails the
// writes that a closing end leaves pending).
DWORD write_failure(const PipeEnd& e, const Conn& c, bool under_way) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  const DWORD closed = under_way ? ERROR_BROKEN_PIPE : ERROR_NO_DATA;
  if (e.server || c.local == kClosed) return closed;
  return c.remote() == kDisconnected ? ERROR_PIPE_NOT_CONNECTED : closed;
}

// A client whose server disconnected may not read what is still queued.
bool server_disconnected(const PipeEnd& e, const Conn& c) {
  return !e.server && c.page->ended[kServerSide].load() == kDisconnected;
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

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_size, DWORD in_size, DWORD default_timeout, LPSECURITY_ATTRIBUTES) {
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
    server = std::make_shared<PipeServer>(entry, access, message_type, message_read, in_size, out_size);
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
  c->end(kDisconnected);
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
  if (access & MAXIMUM_ALLOWED) want |= kWantMost;
  DWORD error = 0;
  int fd = ask(pn, kOpConnect, want, &error);
  if (fd < 0) return fail(error), INVALID_HANDLE_VALUE;
  Reply r{};
  int page_fd = -1;
  if (!recv_reply(fd, &r, kReplyTimeoutMs, &page_fd)) r.verdict = kNotFound;
  LinkPage* page = nullptr;
  if (r.verdict == kOk) {
    if (page_fd >= 0) page = client_pages().take(page_fd);  // closes the descriptor
    page_fd = -1;
    if (!page) r.verdict = kNoResources;
  }
  if (r.verdict != kOk) {
    ::close(fd);
    if (page_fd >= 0) ::close(page_fd);
    DWORD code = r.verdict == kBusy           ? ERROR_PIPE_BUSY
                 : r.verdict == kDenied       ? ERROR_ACCESS_DENIED
                 : r.verdict == kNoResources  ? ERROR_NO_SYSTEM_RESOURCES
                                              : ERROR_FILE_NOT_FOUND;
    return fail(code), INVALID_HANDLE_VALUE;
  }
  // Full rights, as for every object of our own; Windows and Wine grant
  // them even against the pipe's direction (such writes are never read).
  if (want & kWantMost) want |= kWantRead | kWantWrite;
  tune(fd);
  std::shared_ptr<Conn> conn;
  std::shared_ptr<PipeClient> client;
  try {
    conn = std::make_shared<Conn>(fd, page, kClientSide);
  } catch (const std::bad_alloc&) {
    client_pages().give_back(page);
    ::close(fd);
    return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
  }
  try {
    client = std::make_shared<PipeClient>(conn, want, r.open_mode, r.message_type != 0);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;  // the connection closes with `conn`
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
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  auto* out = static_cast<char*>(buffer);
  DWORD got = 0;
  bool waited = false;  // only the first message is waited for
  for (;;) {
    if (!c->in_message) {
      // A byte read goes on into the messages already queued; an empty one
      // adds nothing, but one alone is what the read finds (as on Windows).
      int queued = 0;
      if (waited && (::ioctl(c->fd, FIONREAD, &queued) != 0 || queued < static_cast<int>(sizeof(FrameHeader))))
        break;
      FrameHeader h;
      if (recv_all(c->fd, &h, sizeof h) != 1) {
        if (waited) break;
        return fail(read_failure(*e, *c)), FALSE;
      }
      c->left = h.length;
      c->in_message = true;
    }
    waited = true;
    DWORD take = c->left < to_read - got ? c->left : to_read - got;
    if (take) c->claim(take);
    for (DWORD part; take; take -= part) {
      part = take < kReadChunk ? take : kReadChunk;
      if (recv_all(c->fd, out + got, part) != 1) {
        c->in_message = false;  // the peer went away in the middle of the message
        return fail(read_failure(*e, *c)), FALSE;
      }
      c->took(part);
      c->left -= part;
      got += part;
    }
    if (!c->left) c->in_message = false;
    if (message_read) {
      if (read) *read = got;
      if (c->left) return fail(ERROR_MORE_DATA), FALSE;
      return TRUE;
    }
    if (got == to_read) break;
  }
  if (read) *read = got;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(file, false, overlapped, buffer, to_write, &e);
  if (!c) return FALSE;
  if (!to_write && !e->message_type) return TRUE;  // a byte stream has nothing to send

  if (c->page->ended[c->peer()].load() != kNone) return fail(write_failure(*e, *c, false)), FALSE;
  uint64_t end_of_write;
  {
    std::lock_guard lock(c->write_mutex);
    FrameHeader h{to_write};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(buffer), to_write}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = to_write ? 2 : 1;
    size_t left = sizeof h + to_write;
    while (left) {
      ssize_t r = ::sendmsg(c->fd, &m, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return fail(write_failure(*e, *c, left < sizeof h + to_write)), FALSE;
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
    end_of_write = c->written.fetch_add(to_write) + to_write;
  }
  // As on Windows, the write is done once no more of it is unread than the
  // reader's buffer holds; till then the bytes are not delivered, and an end
  // of the connection fails the write.
  const uint32_t quota = c->page->quota[c->side];
  if (to_write && end_of_write > quota && !c->wait_taken(end_of_write - quota, true))
    return fail(write_failure(*e, *c, true)), FALSE;
  if (written) *written = to_write;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
  auto e = find_end(file);
  if (!e) return FALSE;
  DWORD error = 0;
  auto c = current(*e, &error);
  if (!c) return TRUE;  // a server end without a client has nothing to flush
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  if (c->wait_taken(c->written.load(), false)) return TRUE;
  return fail(read_failure(*e, *c)), FALSE;  // the peer went without reading it all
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
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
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
  // A message pipe is peeked in messages whatever its read mode, as
  // Windows documents: the first message only. A byte pipe shows all queued.
  const bool one_message = e->message_type;
  auto* out = static_cast<char*>(buffer);
  const size_t room = buffer ? buffer_size : 0;
  size_t copied = 0, total = 0, message_left = 0, copied_of_first = 0;
  bool have_message = false;
  auto take = [&](size_t from, size_t n) {
    total += n;
    if (one_message && have_message) return;
    size_t part = n < room - copied ? n : room - copied;
    if (part) std::memcpy(out + copied, q.data() + from, part);
    copied += part;
    if (!have_message) copied_of_first = part;
  };
  size_t pos = 0;
  if (c->in_message) {
    take(0, c->left < have ? c->left : have);
    have_message = true;
    message_left = c->left;
    pos = c->left;
  }
  while (pos + sizeof(FrameHeader) <= have) {
    FrameHeader h;
    std::memcpy(&h, q.data() + pos, sizeof h);
    size_t body = pos + sizeof h;
    take(body, body + h.length <= have ? h.length : have - body);
    if (!have_message) message_left = h.length;
    have_message = true;
    pos = body + h.length;
  }
  if (static_cast<size_t>(queued) > have) total += static_cast<size_t>(queued) - have;
  if (!have_message && peer_hung_up(c->fd)) return fail(read_failure(*e, *c)), FALSE;
  if (read) *read = static_cast<DWORD>(copied);
  if (total_available) *total_available = static_cast<DWORD>(total);
  if (left_this_message && e->message_type) *left_this_message = static_cast<DWORD>(message_left - copied_of_first);
  return TRUE;
}

}  // extern "C"
