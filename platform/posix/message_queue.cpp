// One message queue per thread, posted messages, and sends across threads.
//
// A cross-thread send is a record in the target thread's queue: the target
// handles it inside GetMessageW/PeekMessageW before any posted message, and
// the sender, while it waits, handles the sends addressed to its own thread
// (unless SMTO_BLOCK), so two threads that send to each other do not lock up.
// A send that times out before the target took it is withdrawn; one already
// being handled runs to its end and its result is dropped. What is locked
// when: window_state.h.
//
// A sent message (Send::State; the sender waits on it under the lock):
//
//   state     how it gets there                          what the sender sees
//   pending   queued in the target thread's sends        waits (handling its own sends)
//   taken     the target's GetMessageW/PeekMessageW runs  waits
//             its procedure (handle_one_send)
//   done      the procedure returned, or answered early  the result
//             with ReplyMessage (it may still run): result set
//   failed    the window was gone or destroyed while      0 with the error: 1400; 5 when
//             queued, the target thread ended inside the  the thread ended inside the
//             procedure, or no memory to take it          procedure (it may have acted); 8
//
//   withdrawn the time-out came while pending: the sender 0, ERROR_TIMEOUT; the target
//             takes it out of the target's queue          never sees it
//   abandoned the time-out came while taken: the          0, ERROR_TIMEOUT; the result,
//             procedure runs on                           when it comes, is dropped
//
// Withdrawn and abandoned are the sender's side only: the record stays
// pending (and is gone) or taken (and ends done or failed) for the target.
#include "handle_table.h"
#include "window_state.h"

#include <algorithm>
#include <new>

namespace prn::posix::windows {
namespace {

// Windows' default cap on the posted messages of one thread's queue.
constexpr size_t kPostLimit = 10000;
// A thread that has not looked at its queue for this long counts as hung.
constexpr auto kHungAfter = std::chrono::milliseconds(5000);

// System messages whose parameters carry pointers. Only a send can carry
// them (the target runs while the sender's memory is sure to be there), so
// posting one fails with ERROR_MESSAGE_SYNC_ONLY. The set is the one Win32
// refuses to post, measured message by message below WM_USER.
constexpr UINT kPointerMessages[] = {
    0x0001,  // WM_CREATE
    0x000C,  // WM_SETTEXT
    0x000D,  // WM_GETTEXT
    0x001A,  // WM_WININICHANGE
    0x001B,  // WM_DEVMODECHANGE
    0x0024,  // WM_GETMINMAXINFO
    0x002B,  // WM_DRAWITEM
    0x002C,  // WM_MEASUREITEM
    0x002D,  // WM_DELETEITEM
    0x0039,  // WM_COMPAREITEM
    0x0046,  // WM_WINDOWPOSCHANGING
    0x0047,  // WM_WINDOWPOSCHANGED
    0x004A,  // WM_COPYDATA
    0x0053,  // WM_HELP
    0x007C,  // WM_STYLECHANGING
    0x007D,  // WM_STYLECHANGED
    0x0081,  // WM_NCCREATE
    0x0083,  // WM_NCCALCSIZE
    0x0087,  // WM_GETDLGCODE
    0x00B0,  // EM_GETSEL
    0x00B2,  // EM_GETRECT
    0x00B3,  // EM_SETRECT
    0x00B4,  // EM_SETRECTNP
    0x00C2,  // EM_REPLACESEL
    0x00C4,  // EM_GETLINE
    0x00CB,  // EM_SETTABSTOPS
    0x00E3,  // SBM_GETRANGE
    0x00E9,  // SBM_SETSCROLLINFO
    0x00EA,  // SBM_GETSCROLLINFO
    0x00EB,  // SBM_GETSCROLLBARINFO
    0x0140,  // CB_GETEDITSEL
    0x0143,  // CB_ADDSTRING
    0x0145,  // CB_DIR
    0x0148,  // CB_GETLBTEXT
    0x014A,  // CB_INSERTSTRING
    0x014C,  // CB_FINDSTRING
    0x014D,  // CB_SELECTSTRING
    0x0152,  // CB_GETDROPPEDCONTROLRECT
    0x0158,  // CB_FINDSTRINGEXACT
    0x0180,  // LB_ADDSTRING
    0x0181,  // LB_INSERTSTRING
    0x0189,  // LB_GETTEXT
    0x018C,  // LB_SELECTSTRING
    0x018D,  // LB_DIR
    0x018F,  // LB_FINDSTRING
    0x0191,  // LB_GETSELITEMS
    0x0192,  // LB_SETTABSTOPS
    0x0196,  // LB_ADDFILE
    0x0198,  // LB_GETITEMRECT
    0x01A2,  // LB_FINDSTRINGEXACT
    0x0213,  // WM_NEXTMENU
    0x0214,  // WM_SIZING
    0x0216,  // WM_MOVING
    0x0220,  // WM_MDICREATE
    0x0229,  // WM_MDIGETACTIVE
    0x022A, 0x022B, 0x022D, 0x022E, 0x022F,  // the drag-and-drop messages of user32 (not 0x022C)
    0x030C,  // WM_ASKCBFORMATNAME
};
constexpr UINT kDeviceChange = 0x0219;  // WM_DEVICECHANGE: a pointer when wParam has 0x8000

bool carries_pointer(UINT message, WPARAM wparam) {
  if (message == kDeviceChange) return (wparam & 0x8000) != 0;
  for (UINT m : kPointerMessages)
    if (m == message) return true;
  return false;
}

// The calling thread's queue; its destructor runs when the OS thread ends,
// so the windows of a finished thread are always gone.
struct ThreadState {
  std::shared_ptr<Queue> queue;
  int in_send = 0;  // depth of cross-thread sends being handled
  ~ThreadState() { release_thread_state(); }
};
thread_local ThreadState t_thread;

DWORD tick_count() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void wake_for_send(Queue& q) {
  if (q.waiting) q.cv.notify_one();
}

void wake_for_post(Queue& q) {
  if (q.waiting_posted) q.cv.notify_one();
}

// The hot paths wake the other thread after letting go of the mutex, so it
// does not wake only to block on it.
void wake_unlocked(Lock& lock, std::condition_variable& cv) {
  lock.unlock();
  cv.notify_one();
  lock.lock();
}

void finish_send(Send& send, Send::State outcome, DWORD error) {
  send.state = outcome;
  send.error = error;
  if (send.sender) wake_for_send(*send.sender);
}

// Fails every send still waiting in q for hwnd (every one when hwnd is NULL).
void fail_pending_sends(Queue& q, HWND hwnd) {
  auto keep = std::stable_partition(q.sends.begin(), q.sends.end(), [&](const std::shared_ptr<Send>& p) {
    return hwnd && p->hwnd != hwnd;
  });
  for (auto it = keep; it != q.sends.end(); ++it)
    finish_send(**it, Send::State::failed, ERROR_INVALID_WINDOW_HANDLE);
  q.sends.erase(keep, q.sends.end());
}

// Handles the oldest send waiting in q; the lock is released while the
// procedure runs. Lock held on entry and on return.
void handle_one_send(State& s, Lock& lock, Queue& q) {
  std::shared_ptr<Send> send = std::move(q.sends.front());
  q.sends.pop_front();
  auto w = find_window(s, send->hwnd);
  if (!w || w->queue.get() != &q) {
    finish_send(*send, Send::State::failed, ERROR_INVALID_WINDOW_HANDLE);
    return;
  }
  send->state = Send::State::taken;
  WNDPROC proc = w->proc;
  w.reset();
  // Held by the queue, not by this frame, which a procedure that ends its
  // thread never returns to.
  Send* taken = send.get();
  try {
    q.taken.push_back(std::move(send));
  } catch (const std::bad_alloc&) {
    finish_send(*taken, Send::State::failed, ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  lock.unlock();
  t_thread.in_send++;
  LRESULT r = call_sent_proc(proc, taken->hwnd, taken->message, taken->wparam, taken->lparam, false);
  t_thread.in_send--;
  lock.lock();
  if (taken->state == Send::State::taken) {  // not answered early by ReplyMessage
    taken->result = r;
    taken->state = Send::State::done;
    if (taken->sender && taken->sender->waiting) wake_unlocked(lock, taken->sender->cv);
  }
  q.taken.pop_back();
}

void handle_sends(State& s, Lock& lock, Queue& q) {
  while (!q.sends.empty()) handle_one_send(s, lock, q);
}

bool in_filter(const MSG& m, HWND filter, UINT first, UINT last) {
  if (filter == reinterpret_cast<HWND>(-1)) {
    if (m.hwnd) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

// An HWND filter of GetMessageW/PeekMessageW: NULL (everything), -1 (thread
// messages only) or a window. False when it names no window. Lock held.
bool valid_filter(State& s, HWND filter) {
  return !filter || filter == reinterpret_cast<HWND>(-1) || find_window(s, filter);
}

// The kinds of message a retrieval may take (PM_QS_* of PeekMessageW, all
// of them when none is named). Sent messages are handled whatever they say.
constexpr UINT kAllKinds = PM_QS_INPUT | PM_QS_POSTMESSAGE | PM_QS_PAINT | PM_QS_SENDMESSAGE;
constexpr UINT kPostedBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// One round of retrieval: sent messages first, then the oldest matching
// posted message, then WM_QUIT. Looking clears the new-message bits of what
// it may take; QS_ALLPOSTMESSAGE only when no range narrowed the look, as
// Windows keeps it. Lock held.
enum class Got { message, quit, nothing, bad_window };
Got retrieve(State& s, Lock& lock, Queue& q, MSG* msg, HWND filter, UINT first, UINT last, bool remove,
             UINT kinds = kAllKinds) {
  q.last_look = Clock::now();
  handle_sends(s, lock, q);
  q.new_bits &= ~static_cast<UINT>(QS_SENDMESSAGE);
  if (!valid_filter(s, filter)) return Got::bad_window;  // a procedure may have destroyed it
  if (!(kinds & PM_QS_POSTMESSAGE)) return Got::nothing;  // posted messages and WM_QUIT stay queued
  q.new_bits &= ~static_cast<UINT>(first == 0 && last == 0 ? kPostedBits : QS_POSTMESSAGE);
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!in_filter(*it, filter, first, last)) continue;  // a posted WM_QUIT too; only the quit request passes any filter
    *msg = *it;
    if (remove) q.posted.erase(it);
    return msg->message == WM_QUIT ? Got::quit : Got::message;
  }
  if (q.quit) {
    *msg = MSG{};
    msg->message = WM_QUIT;
    msg->wParam = static_cast<WPARAM>(q.quit_code);
    msg->time = tick_count();
    if (remove) q.quit = false;
    return Got::quit;
  }
  return Got::nothing;
}

bool hung(const Queue& q) {
  return !q.waiting && Clock::now() - q.last_look > kHungAfter;
}

// Queues a posted message; the lock is released on return.
BOOL post_to(Lock& lock, std::shared_ptr<Queue> queue, HWND hwnd, UINT message, WPARAM wparam,
             LPARAM lparam) {
  Queue& q = *queue;
  if (q.posted.size() >= kPostLimit) {
    lock.unlock();
    return fail(ERROR_NOT_ENOUGH_QUOTA), FALSE;
  }
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = tick_count();
  q.posted.push_back(m);
  q.new_bits |= kPostedBits;
  const bool wake = q.waiting_posted;
  lock.unlock();
  if (wake) q.cv.notify_one();
  return TRUE;
}

// The windows a broadcast reaches: the top-level ones, never a
// message-only window. Lock held.
std::vector<HWND> broadcast_targets(State& s) {
  std::vector<HWND> out;
  s.windows.for_each([&](const std::shared_ptr<Window>& w) {
    if (!w->parent && !w->message_only && !w->destroying) out.push_back(w->hwnd);
  });
  return out;
}

LRESULT send_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout,
                     PDWORD_PTR result, bool timed);

// A send to HWND_BROADCAST: each window in turn, each with the whole
// time-out; it succeeds however they answer, with 1 as its result.
LRESULT broadcast_send(UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout, PDWORD_PTR result,
                       bool timed) {
  std::vector<HWND> targets;
  {
    State& s = state();
    Lock lock(s.mutex);
    targets = broadcast_targets(s);
  }
  for (HWND w : targets) {
    DWORD_PTR ignored;
    send_message(w, message, wparam, lparam, flags, timeout, &ignored, timed);
  }
  if (result) *result = 1;
  return 1;
}

// SendMessageW (timed false) and SendMessageTimeoutW (timed true).
LRESULT send_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout,
                     PDWORD_PTR result, bool timed) {
  State& s = state();
  Lock lock(s.mutex);
  auto w = find_window(s, hwnd);
  if (!w) {
    lock.unlock();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::shared_ptr<Queue> me = own_queue(s);
  if (w->queue == me) {  // own thread: a plain call, no time-out
    WNDPROC proc = w->proc;
    w.reset();
    lock.unlock();
    LRESULT r = call_sent_proc(proc, hwnd, message, wparam, lparam, true);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return timed ? TRUE : r;
  }
  // Held, not borrowed: the target thread may end (and drop its queue) while we wait.
  std::shared_ptr<Queue> target_queue = w->queue;
  Queue& target = *target_queue;
  w.reset();
  if (timed && (flags & SMTO_ABORTIFHUNG) && hung(target)) {
    lock.unlock();
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  auto send = std::make_shared<Send>(Send{hwnd, message, wparam, lparam, me});
  target.sends.push_back(send);
  target.new_bits |= QS_SENDMESSAGE;
  if (target.waiting) wake_unlocked(lock, target.cv);

  const bool handle_own = !(timed && (flags & SMTO_BLOCK));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (send->state == Send::State::done) break;
    if (send->state == Send::State::failed) {
      lock.unlock();
      SetLastError(send->error);
      return 0;
    }
    if (handle_own && !me->sends.empty()) {
      me->last_look = Clock::now();
      handle_one_send(s, lock, *me);
      continue;
    }
    me->waiting = true;
    bool expired = false;
    if (timed && timeout != INFINITE)
      expired = me->cv.wait_until(lock, deadline) == std::cv_status::timeout;
    else
      me->cv.wait(lock);
    me->waiting = false;
    if (expired && send->state != Send::State::done && send->state != Send::State::failed) {
      // Not taken yet: withdraw it. Taken: the procedure runs on; its result is dropped.
      if (send->state == Send::State::pending) {
        auto it = std::find(target.sends.begin(), target.sends.end(), send);
        if (it != target.sends.end()) target.sends.erase(it);
      }
      lock.unlock();
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
  }
  LRESULT r = send->result;
  lock.unlock();
  if (result) *result = static_cast<DWORD_PTR>(r);
  return timed ? TRUE : r;
}

}  // namespace

State& state() {
  static State* s = new State;  // never destroyed: threads may end after exit() starts
  return *s;
}

std::shared_ptr<Queue> own_queue(State& s) {
  ThreadState& t = t_thread;
  if (!t.queue) {
    auto q = std::make_shared<Queue>();
    DWORD saved = GetLastError();
    q->thread_id = ::GetCurrentThreadId();
    SetLastError(saved);
    if (q->thread_id) s.queues_by_thread[q->thread_id] = q;
    t.queue = std::move(q);
  }
  return t.queue;
}

const std::shared_ptr<Queue>& current_queue() { return t_thread.queue; }

void forget_window(Queue& q, HWND hwnd) {
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                 q.posted.end());
  fail_pending_sends(q, hwnd);
}

std::shared_ptr<Queue> end_own_queue(State& s) {
  std::shared_ptr<Queue> q = std::move(t_thread.queue);
  if (!q) return nullptr;
  fail_pending_sends(*q, nullptr);
  // Sends whose procedure ended the thread: 5, as Wine gives, which says no
  // more than that the window may have taken the message.
  for (auto& taken : q->taken)
    if (taken->state == Send::State::taken) finish_send(*taken, Send::State::failed, ERROR_ACCESS_DENIED);
  q->taken.clear();
  t_thread.in_send = 0;
  q->posted.clear();
  auto it = s.queues_by_thread.find(q->thread_id);
  if (it != s.queues_by_thread.end() && it->second == q) s.queues_by_thread.erase(it);
  return q;
}

}  // namespace prn::posix::windows

using namespace prn::posix;
using namespace prn::posix::windows;

extern "C" {

BOOL WINAPI GetMessageW(LPMSG msg, HWND filter, UINT first, UINT last) {
  if (!msg) return fail(ERROR_INVALID_PARAMETER), -1;
  State& s = state();
  Lock lock(s.mutex);
  // Borrowed from the thread's state, not held: a procedure that ends its
  // thread (ExitThread) never comes back to this frame.
  Queue* q = own_queue(s).get();
  for (;;) {
    switch (retrieve(s, lock, *q, msg, filter, first, last, true)) {
      case Got::message: return TRUE;
      case Got::quit: return FALSE;
      case Got::bad_window: lock.unlock(); return fail(ERROR_INVALID_WINDOW_HANDLE), -1;
      case Got::nothing: break;
    }
    q->waiting = q->waiting_posted = true;
    q->cv.wait(lock);
    q->waiting = q->waiting_posted = false;
  }
}

BOOL WINAPI PeekMessageW(LPMSG msg, HWND filter, UINT first, UINT last, UINT remove) {
  if (!msg) return fail(ERROR_INVALID_PARAMETER), FALSE;
  State& s = state();
  Lock lock(s.mutex);
  Queue* q = own_queue(s).get();  // borrowed, as in GetMessageW
  const UINT kinds = remove & kAllKinds;
  switch (retrieve(s, lock, *q, msg, filter, first, last, (remove & PM_REMOVE) != 0, kinds ? kinds : kAllKinds)) {
    case Got::message:
    case Got::quit: return TRUE;
    case Got::bad_window: lock.unlock(); return fail(ERROR_INVALID_WINDOW_HANDLE), FALSE;
    case Got::nothing: break;
  }
  return FALSE;
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  State& s = state();
  Lock lock(s.mutex);
  std::shared_ptr<Queue> q = own_queue(s);
  UINT now = 0;
  if (!q->posted.empty() || q->quit) now |= kPostedBits;
  if (!q->sends.empty()) now |= QS_SENDMESSAGE;
  UINT added = q->new_bits & flags;
  q->new_bits &= ~flags;
  return ((now & flags) << 16) | added;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }  // no keyboard, nothing to translate

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
  if (!msg) return fail(ERROR_INVALID_PARAMETER), 0;
  if (!msg->hwnd) return 0;  // thread message: no procedure
  State& s = state();
  WNDPROC proc;
  {
    Lock lock(s.mutex);
    auto w = find_window(s, msg->hwnd);
    if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    if (w->queue != t_thread.queue) return fail(ERROR_MESSAGE_SYNC_ONLY), 0;
    proc = w->proc;
  }
  return call_proc(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int exit_code) {
  State& s = state();
  Lock lock(s.mutex);
  std::shared_ptr<Queue> q = own_queue(s);
  q->quit = true;
  q->quit_code = exit_code;
  q->new_bits |= kPostedBits;
  wake_for_post(*q);
}

BOOL WINAPI PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (carries_pointer(message, wparam)) return fail(ERROR_MESSAGE_SYNC_ONLY), FALSE;
  State& s = state();
  Lock lock(s.mutex);
  if (!hwnd) return post_to(lock, own_queue(s), nullptr, message, wparam, lparam);  // as PostThreadMessageW to self
  if (hwnd == HWND_BROADCAST) {  // to each top-level window; a full queue only misses its copy
    for (HWND target : broadcast_targets(s)) {
      if (!lock.owns_lock()) lock.lock();
      if (auto w = find_window(s, target)) post_to(lock, w->queue, target, message, wparam, lparam);
    }
    return TRUE;
  }
  auto w = find_window(s, hwnd);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), FALSE;
  return post_to(lock, w->queue, hwnd, message, wparam, lparam);
}

BOOL WINAPI PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  if (carries_pointer(message, wparam)) return fail(ERROR_MESSAGE_SYNC_ONLY), FALSE;
  State& s = state();
  Lock lock(s.mutex);
  auto it = s.queues_by_thread.find(thread_id);
  if (thread_id == 0 || it == s.queues_by_thread.end()) return fail(ERROR_INVALID_THREAD_ID), FALSE;
  return post_to(lock, it->second, nullptr, message, wparam, lparam);
}

LRESULT WINAPI SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (hwnd == HWND_BROADCAST) return broadcast_send(message, wparam, lparam, SMTO_NORMAL, INFINITE, nullptr, false);
  return send_message(hwnd, message, wparam, lparam, SMTO_NORMAL, INFINITE, nullptr, false);
}

LRESULT WINAPI SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                                   UINT timeout, PDWORD_PTR result) {
  if (result) *result = 0;  // what a failed send leaves there
  if (hwnd == HWND_BROADCAST) return broadcast_send(message, wparam, lparam, flags, timeout, result, true);
  return send_message(hwnd, message, wparam, lparam, flags, timeout, result, true);
}

// Queued as a send that nobody waits for: taken in order with the other
// sends to that thread, its result dropped. To a window of the own thread
// it is a plain call, as a send is.
BOOL WINAPI SendNotifyMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (carries_pointer(message, wparam)) return fail(ERROR_MESSAGE_SYNC_ONLY), FALSE;
  if (hwnd == HWND_BROADCAST) {
    std::vector<HWND> targets;
    {
      State& s = state();
      Lock lock(s.mutex);
      targets = broadcast_targets(s);
    }
    for (HWND w : targets) SendNotifyMessageW(w, message, wparam, lparam);
    return TRUE;
  }
  State& s = state();
  Lock lock(s.mutex);
  auto w = find_window(s, hwnd);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), FALSE;
  if (w->queue == own_queue(s)) {
    WNDPROC proc = w->proc;
    w.reset();
    lock.unlock();
    call_sent_proc(proc, hwnd, message, wparam, lparam, true);
    return TRUE;
  }
  std::shared_ptr<Queue> target = w->queue;  // held: its thread may end once we let go
  w.reset();
  target->sends.push_back(std::make_shared<Send>(Send{hwnd, message, wparam, lparam, nullptr}));
  target->new_bits |= QS_SENDMESSAGE;
  const bool wake = target->waiting;
  lock.unlock();
  if (wake) target->cv.notify_one();
  return TRUE;
}

BOOL WINAPI InSendMessage(void) { return t_thread.in_send > 0 ? TRUE : FALSE; }

// Answers the innermost message sent from another thread that this thread is
// handling: its sender returns now with the result; the procedure's own
// result, when it returns, is dropped.
BOOL WINAPI ReplyMessage(LRESULT result) {
  State& s = state();
  Lock lock(s.mutex);
  const std::shared_ptr<Queue>& q = current_queue();
  if (!q || q->taken.empty()) return FALSE;
  Send& send = *q->taken.back();
  if (send.state != Send::State::taken) return TRUE;  // answered already: the first answer stands
  send.result = result;
  send.state = Send::State::done;
  if (send.sender) wake_for_send(*send.sender);
  return TRUE;
}

}  // extern "C"
