// The futex calls of the POSIX layer: events and pipe pages sleep on 32-bit
// words, some of them in memory that other processes map too.
//
// `shared` says such a word may be mapped by another process (a memfd page):
// the kernel then finds its sleepers by the page, not by our address space.
// Private words take the cheaper private form.
#pragma once

#include <atomic>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sys.h"

namespace prn::posix {

namespace detail {
inline int futex_op(int op, bool shared) { return shared ? op : op | FUTEX_PRIVATE_FLAG; }
}  // namespace detail

// The word behind an atomic, for the calls below; the atomic is a plain
// 32-bit word in memory, which is what the kernel looks at.
inline uint32_t* futex_word(std::atomic<uint32_t>& a) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&a);
}

// Sleeps while *word is `expected`, until woken or until the absolute
// CLOCK_MONOTONIC `deadline` (null: no end). 0 when woken; otherwise -1 and
// errno (EAGAIN: the word had changed already, ETIMEDOUT, EINTR).
inline long futex_wait_until(uint32_t* word, uint32_t expected, const timespec* deadline, bool shared) {
  return sys::futex(word, detail::futex_op(FUTEX_WAIT_BITSET, shared), expected, deadline, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
}

// As futex_wait_until, with a time-out relative to now.
inline long futex_wait_for(uint32_t* word, uint32_t expected, const timespec* timeout, bool shared) {
  return sys::futex(word, detail::futex_op(FUTEX_WAIT, shared), expected, timeout, nullptr, 0);
}

// Wakes up to `waiters` sleepers of the word; the number woken, or -1.
inline long futex_wake(uint32_t* word, int waiters, bool shared) {
  return sys::futex(word, detail::futex_op(FUTEX_WAKE, shared), waiters, nullptr, nullptr, 0);
}

// Changes the word (FUTEX_OP_SET or FUTEX_OP_ADD of `operand`) and wakes up
// to `waiters` of its sleepers in one system call, so no process can die
// between the two. Falls back to two steps where the kernel lacks it.
inline void futex_change_and_wake(uint32_t* word, int op, uint32_t operand, int waiters, bool shared) {
  // The second wake-up (of the same word) never happens: the old value is never negative.
  long r = sys::futex(word, detail::futex_op(FUTEX_WAKE_OP, shared), waiters, nullptr, word,
                      FUTEX_OP(op, operand, FUTEX_OP_CMP_LT, 0));
  if (r >= 0) return;
  std::atomic_ref<uint32_t> w(*word);
  if (op == FUTEX_OP_SET)
    w.store(operand, std::memory_order_seq_cst);
  else
    w.fetch_add(operand, std::memory_order_seq_cst);
  futex_wake(word, waiters, shared);
}

}  // namespace prn::posix
