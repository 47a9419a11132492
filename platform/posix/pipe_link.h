// One connection between a client end and a server end: a Unix stream
// socket and a shared page.
//
// Every WriteFile is one frame: a 4-byte length and the bytes. Message reads
// take at most the rest of the current frame, which keeps message boundaries
// and the ERROR_MORE_DATA partial reads; byte reads go on into the frames
// already queued. Payloads go straight between the caller's buffer and the
// socket.
//
// Both ends map one shared page (a sealed memfd the client passes with its
// hello): how each end ended the connection, so the client answers as
// Windows does even when the server's process died or another of its
// threads was writing, and how many bytes each end has read of the other's
// writes. A write completes once no more of its bytes are unread than the
// reader's buffer size given to CreateNamedPipeW (the Win32 quota);
// FlushFileBuffers waits until none are. A read that has found its message
// claims in the page the bytes it will copy, and a write may complete as
// soon as what lies beyond the claims fits the quota: so a writer's next
// message goes into the socket while the reader copies this one, as on
// Windows, where a write fills a pending read. Writers sleep on a futex in
// the page that readers bump.
#pragma once

#include "futex.h"
#include "owned.h"
#include "sync_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace prn::posix {

constexpr int kSocketBuffer = 4 << 20;
// A writer whose reader has less than kEarlyBytes of its write left to take
// spins up to kSpinNs before it sleeps; the reader wakes a sleeping writer
// from kEarlyBytes before the end. Reads take at most kReadChunk per call, so
// that a writer sees the reader's progress during a long message; 1 MiB, the
// relay's bulk piece, so that a piece is one recv (128 KiB pieces cost a
// 16 MiB transfer about 220 more system calls and 5% of its time).
constexpr uint64_t kEarlyBytes = 256u << 10;
constexpr long kSpinNs = 100 * 1000;
constexpr uint32_t kReadChunk = 1024u << 10;

struct FrameHeader {
  uint32_t length;  // the bytes of one WriteFile follow
};

// 1 when all n bytes came, 0 on end of stream, -1 on an error.
int recv_all(int fd, void* data, size_t n);
bool peer_hung_up(int fd);
// Only the send side: a Unix stream socket's receive buffer is not what
// limits it.
void set_send_buffer(int fd);

// What the client sends first on a new connection, in one sendmsg with the
// page's descriptor (SCM_RIGHTS): which claim of which instance it comes for
// (pipe_name_state.h) and the access it was granted.
struct Hello {
  uint64_t incarnation;
  uint32_t generation;
  uint16_t slot;
  uint8_t want;  // kWantRead / kWantWrite / kWantMost
  uint8_t pad;
};
static_assert(sizeof(Hello) == 16);
enum : uint8_t { kWantRead = 1, kWantWrite = 2, kWantMost = 4 };

// Sends the hello with the page's descriptor; false unless it went whole.
bool send_hello(int fd, const Hello& hello, int page_fd);
// Takes the hello that leads a new connection, with its page, if it has
// come (else *not_yet). *unread: the read itself failed, so the hello is
// lost. Every other descriptor that came with it is closed.
bool recv_hello(int fd, Hello* hello, unique_fd* page_fd, bool* not_yet, bool* unread);

enum Reason : uint8_t { kNone = 0, kDisconnected = 1, kClosed = 2 };
enum Side : uint8_t { kServerSide = 0, kClientSide = 1 };

// Mapped by both ends, possibly in two processes; indexed by Side.
struct LinkPage {
  std::atomic<uint32_t> ended[2];     // Reason: how that end ended the connection
  std::atomic<uint32_t> progress[2];  // futex word of that end's writers: bumped when the peer reads or an end comes
  std::atomic<uint32_t> sleepers[2];  // that end's writers (and flushes) asleep on progress
  std::atomic<uint64_t> taken[2];     // payload bytes that end has read of the other's writes
  std::atomic<uint64_t> wanted[2];    // what that end's sleeping writer waits for the other to have taken
  std::atomic<uint32_t> server_done;  // the server no longer looks at the page: the client may use it again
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


// The client makes the page of each connection (the server may not be in a
// call when a client opens), and keeps it for later connections once the
// server has let go of it or its process is gone: a new memfd, its mapping
// and its unmapping for every connection cost more than all else a
// connection does (unmapping in a process of several threads interrupts
// every CPU that runs one of them).
//
// A fresh page for a connection to `server`'s pipe, with the quotas set, or
// false when the system has none left.
bool new_link_page(uint32_t server_quota, uint32_t client_quota, pid_t server, int* fd, LinkPage** page);
// The server's mapping of the page behind a descriptor a client passed,
// once the page is known not to shrink under us; null otherwise.
LinkPage* map_link_page(unique_fd fd);
// Our end of the connection lets go of the page.
void release_link_page(LinkPage* page, Side side);

struct Conn;
// The connection over a socket and its page, which it then owns; null when
// memory ran out (the socket is closed and the page let go). Not made with
// make_shared: forwarding our own types as arguments would instantiate std
// templates that the library's symbol rules export as ours.
std::shared_ptr<Conn> make_conn(unique_fd fd, LinkPage* page, Side side);

// One connected socket and its page, shared by the end that uses it and by
// the calls in flight on it: both go when the last of them lets go.
struct Conn {
  Conn(unique_fd&& f, LinkPage* p, Side s) : socket(std::move(f)), fd(socket.get()), page(p), side(s) {}
  ~Conn() {
    socket.reset();  // the socket first, then the page
    release_link_page(page, side);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  unique_fd socket;
  const int fd;  // socket's, for as long as the connection lives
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
  // connection ended first or the call was cancelled. A peer process that
  // dies says nothing, so the socket is looked at every 20 ms, however often
  // the word changes (the page is shared with the peer, who may bump it
  // without end), and a cancellation is seen as soon.
  bool wait_taken(uint64_t target, bool claims) {
    constexpr long kLookNs = 20 * 1000 * 1000;
    timespec next_look{};
    ::clock_gettime(CLOCK_MONOTONIC, &next_look);
    advance(next_look, kLookNs);
    for (;;) {
      if (spin_until_taken(target, claims)) return true;
      page->sleepers[side].fetch_add(1);
      page->wanted[side].store(target);
      uint32_t seen = page->progress[side].load();
      bool done = reached(claims) >= target;
      bool over = local.load() != kNone || page->ended[peer()].load() != kNone;
      if (!done && !over) futex_wait_until(futex_word(page->progress[side]), seen, &next_look, true);
      page->sleepers[side].fetch_sub(1);
      if (done || reached(claims) >= target) return true;
      if (over || io_cancelled()) return false;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next_look.tv_sec || (now.tv_sec == next_look.tv_sec && now.tv_nsec >= next_look.tv_nsec)) {
        if (peer_hung_up(fd)) return reached(claims) >= target;
        next_look = now;
        advance(next_look, kLookNs);
      }
    }
  }

  static void advance(timespec& t, long ns) {
    t.tv_nsec += ns;
    if (t.tv_nsec >= 1000000000L) {
      t.tv_sec++;
      t.tv_nsec -= 1000000000L;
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

}  // namespace prn::posix
