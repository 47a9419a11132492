// The connection's socket helpers and the pools of shared pages.
#include "pipe_link.h"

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
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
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
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void set_send_buffer(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
      p = free_.back();
      free_.pop_back();
    } else if (!make(&p)) {
      return false;
    }
    LinkPage* lp = new (p.page) LinkPage{};  // the previous connection is over on both sides
    lp->quota[kServerSide] = server_quota;
    lp->quota[kClientSide] = client_quota;
    p.server = server;
    p.client_done = false;
    out_.push_back(p);  // room was made above
    *fd = p.fd;
    *page = lp;
    return true;
  }
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    for (Page& p : out_)
      if (p.page == page) p.client_done = true;
  }

 private:
  struct Page {
    int fd;
    LinkPage* page;
    pid_t server;
    bool client_done;
  };
  // Pages a server never let go of (it never took the connection, or holds
  // it still) are dropped past this many: our mapping goes, theirs stays.
  static constexpr size_t kMaxOut = 256;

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
      bool back = p.client_done && (p.page->server_done.load() ||
                                    (p.server > 0 && ::kill(p.server, 0) != 0 && errno == ESRCH));
      if (back && room(free_)) {
        free_.push_back(p);
      } else if (!(p.client_done && out_.size() > kMaxOut)) {
        i++;
        continue;
      } else {
        ::munmap(p.page, kPageBytes);
        ::close(p.fd);
      }
      out_[i] = out_.back();
      out_.pop_back();
    }
  }

  void forget_all() {
    // After fork: the lock may be held by a thread that is not in the child.
    new (&mutex_) std::mutex;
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
    if (!room(mappings_)) {
      ::munmap(m, kPageBytes);
      return nullptr;
    }
    if (mappings_.size() >= kKept) forget_one();
    mappings_.push_back({st.st_dev, st.st_ino, static_cast<LinkPage*>(m), 1});
    return static_cast<LinkPage*>(m);
  }
  void give_back(LinkPage* page) {
    std::lock_guard lock(mutex_);
    page->server_done.store(1);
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

}  // namespace

bool new_link_page(uint32_t server_quota, uint32_t client_quota, pid_t server, int* fd, LinkPage** page) {
  return MadePages::made_pages().take(server_quota, client_quota, server, fd, page);
}

LinkPage* map_link_page(int fd) { return MappedPages::mapped_pages().take(fd); }

std::shared_ptr<Conn> make_conn(int fd, LinkPage* page, Side side) {
  Conn* raw = new (std::nothrow) Conn(fd, page, side);
  if (!raw) {
    ::close(fd);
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
