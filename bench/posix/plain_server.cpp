// The plain Linux servers that the native relay is held against: what a
// Linux programmer would write for the same traffic, with no Win32 names in
// between. An AF_UNIX SOCK_SEQPACKET socket, and every record handed to the
// consumer (the benchmark's thread, standing for the application) through a
// queue and an eventfd. Three ways to serve a connection: a new thread for
// each; a pool of threads started up front and woken through a queue (what
// holds up when the machine is loaded); and the acceptor itself, one
// connection after the other (the physical limit of one socket and one
// consumer). The driver side is a
// plain client too: connect, write the record (and its follow-up messages),
// wait for the server's close. And the raw cycle that the pipe layer's own
// is measured against: connect, write, read, close.
#include "bench/support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace prn::bench {
namespace {

// In the benchmark's own runtime directory (mode 0700, see isolate()).
std::string socket_path(const std::string& tag) {
  const char* dir = std::getenv("PRNRELAY_RUNTIME_DIR");
  return std::string(dir ? dir : "/tmp") + "/" + narrow(unique_name(tag)) + ".sock";
}

bool address_of(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// ---- The plain driver side -------------------------------------------------------
// plain_client <socket> <kind> <threads> <bulk bytes>
// Retries while the server is not listening, for at most `patience_ms`.
int connect_to(const std::string& path, int patience_ms) {
  sockaddr_un addr;
  if (!address_of(path, &addr)) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int e = errno;
    ::close(fd);
    if ((e != ENOENT && e != ECONNREFUSED) || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool plain_exchange(int fd, uint32_t kind, const std::vector<unsigned char>& rec,
                    const std::vector<unsigned char>& bulk) {
  if (!send_all(fd, rec.data(), rec.size())) return false;
  if (kind == PRNRELAY_KIND_REQUEST) {
    if (!send_all(fd, rec.data(), rec.size())) return false;  // the request
    std::vector<unsigned char> reply(protocol::kReplySize);
    if (::recv(fd, reply.data(), reply.size(), 0) <= 0) return false;
  } else if (kind == PRNRELAY_KIND_BULK) {
    // A message must fit the send buffer: 1 MiB pieces where the system
    // allows a buffer that large, else smaller ones.
    int size = static_cast<int>(protocol::kBulkReadMax) + 65536;
    socklen_t len = sizeof size;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, len);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    const size_t piece = std::min<size_t>(protocol::kBulkReadMax, static_cast<size_t>(size) / 2);
    uint32_t length = static_cast<uint32_t>(bulk.size());
    if (!send_all(fd, &length, protocol::kBulkLengthSize)) return false;
    for (size_t at = 0; at < bulk.size(); at += piece)
      if (!send_all(fd, bulk.data() + at, std::min(piece, bulk.size() - at))) return false;
  }
  unsigned char end;
  return ::recv(fd, &end, 1, 0) == 0;  // the server's close
}

PRN_PEER(plain_client) {
  if (argc < 4) return 2;
  std::string path = argv[0];
  uint32_t kind = static_cast<uint32_t>(std::stoul(argv[1]));
  int threads = std::stoi(argv[2]);
  uint64_t bulk_bytes = std::stoull(argv[3]);
  std::vector<std::thread> all;
  for (int i = 0; i < threads; i++)
    all.emplace_back([&] {
      std::vector<unsigned char> rec = record(kind, record_bytes(kind));
      std::vector<unsigned char> bulk(bulk_bytes, 0xB7);
      for (;;) {
        int fd = connect_to(path, 60000);
        if (fd < 0) return;
        plain_exchange(fd, kind, rec, bulk);
        ::close(fd);
      }
    });
  for (auto& t : all) t.join();
  return 0;
}

// ---- The plain server --------------------------------------------------------------
// What a connection hands to the consumer: the record, and the bulk data
// (kind 8) or the reply buffer it waits on (kind 7).
struct Item {
  unsigned char* record = nullptr;
  size_t bytes = 0;
  unsigned char* bulk = nullptr;
  size_t bulk_bytes = 0;
  unsigned char* reply = nullptr;
  int answered = -1;  // eventfd the connection waits on for the reply
};

enum class Serving { thread_per_connection, pooled, inline_ };

class PlainServer {
 public:
  PlainServer(uint32_t kind, Serving serving) : kind_(kind), serving_(serving), path_(socket_path("plain")) {
    sockaddr_un addr;
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ready_ = ::eventfd(0, EFD_CLOEXEC);
    if (listener_ < 0 || ready_ < 0 || !address_of(path_, &addr) ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0)
      return;
    if (serving_ == Serving::pooled) {
      const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 64u);
      for (unsigned i = 0; i < workers; i++) pool_.emplace_back([this] { work(); });
    }
    accept_ended_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    valid_ = true;
  }

  // The clients must be gone first: a connection may still wait in a read.
  // What is still queued is answered and freed until the acceptor has
  // stopped and every connection has ended (an inline one may wait for its
  // answer in the acceptor itself).
  ~PlainServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (accept_ended_ && active_ == 0 && queue_.empty()) break;
      }
      uint64_t ignored;
      next(10, &ignored);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    waiting_.notify_all();
    for (auto& t : pool_) t.join();
    if (listener_ >= 0) ::close(listener_);
    if (ready_ >= 0) ::close(ready_);
    ::unlink(path_.c_str());
  }

  bool valid() const { return valid_; }
  const std::string& path() const { return path_; }

  // The consumer: waits for one record and handles it as the application
  // would: reads the kind, answers kind 7, frees what it was given.
  bool next(DWORD timeout_ms, uint64_t* bytes) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Item item;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          item = queue_.front();
          queue_.pop_front();
          break;
        }
      }
      // The queue is what counts; the eventfd only wakes the consumer.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{ready_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      uint64_t n = 0;
      if (::read(ready_, &n, sizeof n) != sizeof n) return false;
    }
    uint32_t kind = 0;
    std::memcpy(&kind, item.record, std::min<size_t>(protocol::kKindSize, item.bytes));
    *bytes = item.bytes + item.bulk_bytes;
    if (item.reply) {
      std::memcpy(item.reply, &kReplyAnswer, sizeof kReplyAnswer);
      uint64_t one = 1;
      if (::write(item.answered, &one, sizeof one) != sizeof one) return false;
    }
    std::free(item.bulk);
    std::free(item.record);
    return kind == kind_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::lock_guard lock(mutex_);
        accept_ended_ = true;  // shut down
        return;
      }
      {
        std::lock_guard lock(mutex_);
        active_++;
        if (serving_ == Serving::pooled) connections_.push_back(fd);
      }
      switch (serving_) {
        case Serving::inline_: finish(fd); break;
        case Serving::pooled: waiting_.notify_one(); break;
        case Serving::thread_per_connection: std::thread([this, fd] { finish(fd); }).detach(); break;
      }
    }
  }

  void finish(int fd) {
    serve(fd);
    ::close(fd);
    std::lock_guard lock(mutex_);
    active_--;
  }

  // A pooled worker: the next accepted connection, until the server closes
  // and no connection is left.
  void work() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        waiting_.wait(lock, [this] { return closing_ || !connections_.empty(); });
        if (connections_.empty()) return;
        fd = connections_.front();
        connections_.pop_front();
      }
      finish(fd);
    }
  }

  void hand_over(const Item& item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(item);
    }
    uint64_t one = 1;
    if (::write(ready_, &one, sizeof one) != sizeof one) std::abort();  // an eventfd takes 2^64-2
  }

  static bool recv_bulk(int fd, unsigned char* at, size_t length) {
    for (size_t done = 0; done < length;) {
      ssize_t n = ::recv(fd, at + done, std::min<size_t>(protocol::kBulkReadMax, length - done), 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    unsigned char buf[protocol::kRecordSize];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    Item item;
    item.bytes = static_cast<size_t>(n);
    item.record = static_cast<unsigned char*>(std::malloc(item.bytes));
    if (!item.record) return;
    std::memcpy(item.record, buf, item.bytes);
    if (kind_ == PRNRELAY_KIND_BULK) {
      uint32_t length = 0;
      if (::recv(fd, &length, protocol::kBulkLengthSize, 0) != ssize_t{protocol::kBulkLengthSize} || length == 0)
        return std::free(item.record);
      item.bulk = static_cast<unsigned char*>(std::malloc(length));
      if (!item.bulk || !recv_bulk(fd, item.bulk, length)) {
        std::free(item.bulk);
        return std::free(item.record);
      }
      item.bulk_bytes = length;
    } else if (kind_ == PRNRELAY_KIND_REQUEST) {
      unsigned char reply[protocol::kReplySize] = {};
      ::recv(fd, reply, sizeof reply, 0);
      item.reply = reply;
      item.answered = ::eventfd(0, EFD_CLOEXEC);
      if (item.answered < 0) return std::free(item.record);
      hand_over(item);
      uint64_t done = 0;
      bool answered = ::read(item.answered, &done, sizeof done) == sizeof done;
      ::close(item.answered);
      if (answered) send_all(fd, reply, sizeof reply);
      return;
    }
    hand_over(item);
  }

  uint32_t kind_;
  Serving serving_;
  std::string path_;
  int listener_ = -1;
  int ready_ = -1;
  bool valid_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  int active_ = 0;
  std::condition_variable waiting_;  // for the pool: a connection, or the close
  std::deque<int> connections_;
  bool closing_ = false;
  bool accept_ended_ = true;  // until an acceptor runs
  std::vector<std::thread> pool_;
};

void run_plain(benchmark::State& state, uint32_t kind, int clients, uint64_t bulk,
               Serving serving = Serving::thread_per_connection) {
  PlainServer server(kind, serving);
  if (!server.valid()) return state.SkipWithError("no socket");
  {
    process::Child driver =
        peer::start("plain_client", {server.path(), std::to_string(kind), std::to_string(clients), std::to_string(bulk)});
    if (!driver.valid()) return state.SkipWithError("no client process");
    auto next = [&server](DWORD timeout_ms, uint64_t* bytes) { return server.next(timeout_ms, bytes); };
    take_deliveries(state, next, kind == PRNRELAY_KIND_BULK ? kBulkRecordBytes + bulk : 0);
  }  // the client process ends here, before the server
  if (bulk) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bulk));
}

void BM_Plain_Post(benchmark::State& state) {
  run_plain(state, PRNRELAY_KIND_POSTED_FIRST, static_cast<int>(state.range(0)), 0);
}
void BM_Plain_Request(benchmark::State& state) { run_plain(state, PRNRELAY_KIND_REQUEST, 1, 0); }
void BM_Plain_Bulk(benchmark::State& state) {
  run_plain(state, PRNRELAY_KIND_BULK, 1, static_cast<uint64_t>(state.range(0)) << 20);
}
void BM_PlainPool_Post(benchmark::State& state) {
  run_plain(state, PRNRELAY_KIND_POSTED_FIRST, static_cast<int>(state.range(0)), 0, Serving::pooled);
}
void BM_PlainPool_Bulk(benchmark::State& state) {
  run_plain(state, PRNRELAY_KIND_BULK, 1, static_cast<uint64_t>(state.range(0)) << 20, Serving::pooled);
}
void BM_PlainInline_Post(benchmark::State& state) {
  run_plain(state, PRNRELAY_KIND_POSTED_FIRST, static_cast<int>(state.range(0)), 0, Serving::inline_);
}

// The raw cycle under BM_Os_PipeCycle: a client thread connects, writes 100
// bytes and waits for the close; the server accepts, reads them and closes.
// In lockstep, as the pipe's one instance is: a client that ran ahead would
// fill the backlog, and a connect blocked on a full backlog wakes only when
// the listener is closed.
void BM_Plain_Cycle(benchmark::State& state) {
  std::string path = socket_path("cycle");
  sockaddr_un addr;
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || !address_of(path, &addr) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    if (listener >= 0) ::close(listener);
    return state.SkipWithError("no socket");
  }
  std::atomic<bool> stop{false};
  std::thread client([&] {
    unsigned char msg[100] = {1};
    while (!stop) {
      int fd = connect_to(path, 0);  // listening from the start; refused once it is closed
      if (fd < 0) return;
      unsigned char end;
      if (send_all(fd, msg, sizeof msg)) ::recv(fd, &end, 1, 0);
      ::close(fd);
    }
  });
  bool ok = true;
  unsigned char buf[protocol::kRecordSize];
  for (auto _ : state) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ok &= fd >= 0 && ::recv(fd, buf, sizeof buf, 0) == 100;
    if (fd >= 0) ::close(fd);
  }
  stop = true;
  ::close(listener);  // ends a connection still queued, and the client's next connect
  client.join();
  ::unlink(path.c_str());
  if (!ok) state.SkipWithError("a cycle failed");
}

BENCHMARK(BM_Plain_Post)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plain_Request)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plain_Bulk)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPool_Post)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainPool_Bulk)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainInline_Post)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plain_Cycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace prn::bench
