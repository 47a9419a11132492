// The connection's socket helpers and the pools of shared pages.
#include "pipe_link.h"
#include "sys.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace prn::posix {

int recv_all(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n) {
    ssize_t r = sys::recv(fd, p, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return sys::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void set_send_buffer(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool send_hello(int fd, const Hello& hello, int page_fd) {
  Hello copy = hello;
  iovec iov{&copy, sizeof copy};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &page_fd, sizeof page_fd);
  ssize_t sent;
  do sent = sys::sendmsg(fd, &m, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof copy);
}

// A client sends its hello with one sendmsg right after it connects.
bool recv_hello(int fd, Hello* hello, unique_fd* page_fd, bool* not_yet, bool* unread) {
  page_fd->reset();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{hello, sizeof *hello};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t got;
  do got = sys::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    *not_yet = true;
    return false;
  }
  *unread = got < 0;
  // Take every descriptor that came, so none leaks; keep one at most.
  for (cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      unique_fd taken(passed);  // closed here unless it is the page's
      if (!*page_fd) *page_fd = std::move(taken);
    }
  }
  if (got == static_cast<ssize_t>(sizeof *hello) && *page_fd) return true;
  page_fd->reset();
  return false;
}

namespace {

// Space for one more, so that a push cannot throw.
template <class T>
bool room(std::vector<T>& v) {
  if (v.size() < v.capacity()) return true;
  try {
    v.reserve(v.capacity() * 2 + 8);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The client's pages: each a sealed memfd (passed with the connection's
// hello) and our mapping. A page comes back once our end has let go and the
// server either said it is done or its process is gone.
class MadePages {
 public:
  MadePages() {
    // A child must not hand out pages its parent still uses: it forgets them.
    ::pthread_atfork(nullptr, nullptr, [] { made_pages().forget_all(); });
  }
  static MadePages& made_pages() {
    static MadePages* pages = new MadePages;  // never destroyed: connections may outlive main
    return *pages;
  }

  bool take(uint32_t server_quota, uint32_t client_quota, pid_t server, int* fd, LinkPage** page) {
    std::lock_guard lock(mutex_);
    reclaim();
    if (!room(out_) || !room(free_)) return false;
    Page p{};
    if (!free_.empty()) {
      p = std::move(free_.back());
      free_.pop_back();
    } else if (!make(&p)) {
      return false;
    }
    LinkPage* lp = new (p.page()) LinkPage{};  // the previous connection is over on both sides
    lp->quota[kServerSide] = server_quota;
    lp->quota[kClientSide] = client_quota;
    p.server = server;
    p.client_done = false;
    *fd = p.fd.get();  // lent: the pool keeps it
    *page = lp;
    out_.push_back(std::move(p));  // room was made above
    return true;
  }
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    for (Page& p : out_)
      if (p.page() == page) p.client_done = true;
  }

 private:
  struct Page {
    unique_fd fd;
    unique_mapping mapping;  // declared last: unmapped before the memfd is closed
    pid_t server;
    bool client_done;
    LinkPage* page() const { return mapping.get().as<LinkPage>(); }
    // Neither is ours any more (after fork: see forget_all).
    void forget() {
      mapping.release();
      fd.release();
    }
  };
  // Pages a server never let go of (it never took the connection, or holds
  // it still) are dropped past this many: our mapping goes, theirs stays.
  static constexpr size_t kMaxOut = 256;

  static bool make(Page* p) {
    unique_fd fd = sealed_memfd("prnrelay-pipe", kPageBytes);
    unique_mapping m = fd ? map_shared(fd.get(), kPageBytes) : unique_mapping();
    if (!m) return false;
    p->fd = std::move(fd);
    p->mapping = std::move(m);
    return true;
  }

  void reclaim() {
    for (size_t i = 0; i < out_.size();) {
      Page& p = out_[i];
      bool back = p.client_done && (p.page()->server_done.load() ||
                                    (p.server > 0 && ::kill(p.server, 0) != 0 && errno == ESRCH));
      if (back && room(free_)) {
        free_.push_back(std::move(p));
      } else if (!(p.client_done && out_.size() > kMaxOut)) {
        i++;
        continue;
      } else {
        p.mapping.reset();
        p.fd.reset();
      }
      out_[i] = std::move(out_.back());
      out_.pop_back();
    }
  }

  void forget_all() {
    // After fork: the lock may be held by a thread that is not in the child.
    // The pages are left as they are: connections copied into the child may
    // still point into them, and the descriptors close on exec.
    new (&mutex_) std::mutex;
    for (Page& p : free_) p.forget();
    for (Page& p : out_) p.forget();
    free_.clear();
    out_.clear();
  }

  std::mutex mutex_;
  std::vector<Page> free_, out_;
};

// The server's mappings of the pages clients passed, by file: a client that
// passes the same page again finds it mapped already.
class MappedPages {
 public:
  static MappedPages& mapped_pages() {
    static MappedPages* pages = new MappedPages;  // never destroyed, as above
    return *pages;
  }

  LinkPage* take(unique_fd fd) {
    struct stat st;
    bool usable =
        ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kPageBytes);
    std::lock_guard lock(mutex_);
    for (Mapping& m : mappings_)
      if (usable && m.dev == st.st_dev && m.ino == st.st_ino && !m.users) {
        fd.reset();
        m.users = 1;
        return m.page();
      }
    unique_mapping m;
    int seals = usable ? sys::fcntl(fd.get(), F_GET_SEALS, 0) : -1;
    if (seals >= 0 && (seals & F_SEAL_SHRINK)) m = map_shared(fd.get(), kPageBytes);
    fd.reset();
    if (!m || !room(mappings_)) return nullptr;
    if (mappings_.size() >= kKept) forget_one();
    LinkPage* page = m.get().as<LinkPage>();
    mappings_.push_back({st.st_dev, st.st_ino, std::move(m), 1});
    return page;
  }
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    page->server_done.store(1);
    for (Mapping& m : mappings_)
      if (m.page() == page) m.users = 0;
  }

 private:
  static constexpr size_t kKept = 64;
  struct Mapping {
    dev_t dev;
    ino_t ino;
    unique_mapping mapping;
    int users;
    LinkPage* page() const { return mapping.get().as<LinkPage>(); }
  };
  void forget_one() {
    for (size_t i = 0; i < mappings_.size(); i++)
      if (!mappings_[i].users) {
        mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));  // unmaps it
        return;
      }
  }
  std::mutex mutex_;
  std::vector<Mapping> mappings_;
};

}  // namespace

bool new_link_page(uint32_t server_quota, uint32_t client_quota, pid_t server, int* fd, LinkPage** page) {
  return MadePages::made_pages().take(server_quota, client_quota, server, fd, page);
}

LinkPage* map_link_page(unique_fd fd) { return MappedPages::mapped_pages().take(std::move(fd)); }

std::shared_ptr<Conn> make_conn(unique_fd fd, LinkPage* page, Side side) {
  Conn* raw = new (std::nothrow) Conn(std::move(fd), page, side);
  if (!raw) {
    fd.reset();
    release_link_page(page, side);
    return nullptr;
  }
  try {
    return std::shared_ptr<Conn>(raw);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the connection was deleted, socket and page with it
  }
}

void release_link_page(LinkPage* page, Side side) {
  if (side == kServerSide)
    MappedPages::mapped_pages().give_back(page);
  else
    MadePages::made_pages().give_back(page);
}

}  // namespace prn::posix
