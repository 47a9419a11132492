// Cancellable waits of the pipe calls: see sync_io.h.
#include "sync_io.h"
#include "sys.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace prn::posix {
namespace {

thread_local IoSlot t_io;

void drain(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

}  // namespace

IoSlot& own_io_slot() { return t_io; }

bool cancel_io(IoSlot& slot) {
  int expected = IoSlot::waiting;
  if (!slot.state.compare_exchange_strong(expected, IoSlot::cancelled)) return false;
  const uint64_t one = 1;
  ssize_t r;
  do r = ::write(slot.wake_fd.get(), &one, sizeof one);
  while (r < 0 && errno == EINTR);
  return true;
}

bool io_cancelled() { return t_io.state.load() == IoSlot::cancelled; }

SyncIo::SyncIo() : slot_(t_io), outer_(slot_.state.load() == IoSlot::idle) {
  if (!outer_) return;
  // Without a descriptor to wake it the call still works, only not cancellably.
  if (!slot_.wake_fd) slot_.wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (slot_.wake_fd) slot_.state.store(IoSlot::waiting);
  else outer_ = false;
}

SyncIo::~SyncIo() {
  if (!outer_) return;
  // A cancellation that lands now may still write its wake-up; the next
  // call's wait sees a wake-up without a cancellation and ignores it.
  slot_.state.store(IoSlot::idle);
  drain(slot_.wake_fd.get());
}

bool SyncIo::wait(int fd, short events, int timeout_ms) {
  for (;;) {
    if (cancelled()) return false;
    pollfd p[2] = {{fd, events, 0}, {slot_.wake_fd.get(), POLLIN, 0}};
    int n = sys::poll(p, slot_.wake_fd ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // the time-out, or an error the call itself will meet
    if (p[0].revents) return true;
    if (cancelled()) return false;
    drain(slot_.wake_fd.get());  // left from an earlier call
  }
}

bool SyncIo::woken() {
  if (cancelled()) return true;
  drain(slot_.wake_fd.get());  // left from an earlier call
  return false;
}

int SyncIo::recv_all(int fd, void* data, size_t n, size_t* got) {
  auto* p = static_cast<char*>(data);
  *got = 0;
  while (*got < n) {
    ssize_t r = sys::recv(fd, p + *got, n - *got, MSG_DONTWAIT);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait(fd, POLLIN | POLLRDHUP)) return -2;
  }
  return 1;
}

}  // namespace prn::posix
