// Synchronous I/O that CancelSynchronousIo can end.
//
// A thread blocked in a pipe call of this layer waits in poll() on its
// descriptor and on an eventfd of its own, so another thread can wake it.
// Each OS thread has one slot:
//
//   idle       not in a cancellable call; CancelSynchronousIo finds nothing
//              (ERROR_NOT_FOUND)
//   waiting    inside a call (a SyncIo lives on its stack)
//   cancelled  CancelSynchronousIo came while it waited: the call ends with
//              ERROR_OPERATION_ABORTED at its next look, and the slot goes
//              back to idle when the call returns
//
// A thread's CancelSynchronousIo reaches it through its thread object, which
// points to the slot while the thread runs (thread.cpp).
#pragma once

#include "owned.h"

#include <atomic>
#include <cstddef>
#include <sys/types.h>

namespace prn::posix {

struct IoSlot {
  enum : int { idle, waiting, cancelled };
  std::atomic<int> state{idle};
  unique_fd wake_fd;  // eventfd, made on the thread's first cancellable call
};

// The calling OS thread's slot.
IoSlot& own_io_slot();
// Ends the call the slot's thread waits in, if any; false when it waits in none.
bool cancel_io(IoSlot& slot);

// Marks the calling thread as inside a cancellable call for its lifetime.
// Nested calls share the outermost one.
class SyncIo {
 public:
  SyncIo();
  ~SyncIo();
  SyncIo(const SyncIo&) = delete;
  SyncIo& operator=(const SyncIo&) = delete;
  bool cancelled() const { return slot_.state.load() == IoSlot::cancelled; }
  // Waits until fd has one of the poll events or the call is cancelled (then
  // false). timeout_ms < 0 waits without end; a time-out returns true.
  bool wait(int fd, short events, int timeout_ms = -1);
  // recv of exactly n bytes that a cancellation can end: 1 when all came, 0
  // at the end of the stream, -1 on an error, -2 when cancelled; *got counts
  // the bytes received either way.
  int recv_all(int fd, void* data, size_t n, size_t* got);
  // For a caller that polls several descriptors itself: the one that a
  // cancellation makes readable (-1 when there is none), and, once it is,
  // whether the call was cancelled (a wake-up left from an earlier call is
  // taken and says no).
  int wake_fd() const { return outer_ || slot_.state.load() != IoSlot::idle ? slot_.wake_fd.get() : -1; }
  bool woken();

 private:
  IoSlot& slot_;
  bool outer_;
};

// The calling thread's cancellable call was cancelled.
bool io_cancelled();

}  // namespace prn::posix
