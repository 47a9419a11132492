// A request record sent to the window, followed on the window's thread by a
// pair of window-procedure hooks, so that its reply buffer, and its record
// block if the window never got it, are freed exactly when nothing can touch
// them any more: after the procedure returned (also when it answered early
// with ReplyMessage, or the send timed out while it ran), or once the record
// is known to have been withdrawn.
//
// Withdrawn: a timed-out send the window's thread had not taken is never
// delivered, and the messages sent to one thread are taken in the order they
// were sent. So the handler follows a timed-out, untaken record with a
// notification of its own (a probe, WM_NULL, which nobody waits for); a
// WH_CALLWNDPROC hook that sees the probe while the record is still untaken
// proves it was withdrawn. This holds as long as our hook sees every sent
// message of that thread: an application hook newer than ours that does not
// pass a message on, or that handles the thread's sent messages before it
// does, would hide the record from us; the hooks are the newest when the
// record is sent, as the handler installs them just before.
//
// One slot per watched send; its word is generation << 8 | flags:
//
//   flags              how it gets there                       next
//   (none)             free                                    claimed by a handler
//   claimed            watch_send: hooks being installed       armed, or free (no hooks)
//   armed              the record is about to be sent          taken, withdrawn
//   taken              WH_CALLWNDPROC saw the record           returned
//   returned           WH_CALLWNDPROCRET saw it                (settled, below)
//   withdrawn          the send failed untaken, or the probe   (settled)
//                      came before the record
//   left               the handler is done with the connection
//                      and hands the slot to the hooks
//
// Settled, by whoever makes the last of these true, exactly once: returned
// and left (the reply buffer is freed), or withdrawn (the record block too).
// Settling unhooks the pair and frees the slot for the next generation.
//
// The hook procedures are this library's code on the application's thread,
// and no thread of ours can know when that thread has left them: the first
// watch pins the library, so it stays loaded until the process ends.
#include "handle.h"
#include "relay/relay.h"

namespace prn::relay {
namespace {

enum : uint32_t {
  kClaimed = 1u << 0,
  kArmed = 1u << 1,
  kTaken = 1u << 2,
  kReturned = 1u << 3,
  kWithdrawn = 1u << 4,
  kLeft = 1u << 5,
  kFlags = 0xFFu,
};
constexpr uint32_t kGenerationStep = 1u << 8;
constexpr size_t kSlots = 128;
// The probe's wParam; its lParam names the slot and its generation.
constexpr WPARAM kProbeMark = 0x50524E50;  // "PRNP"

struct Slot {
  std::atomic<uint32_t> word;
  // What the hooks compare, written before the slot is armed.
  std::atomic<HWND> window;
  std::atomic<UINT> message;
  std::atomic<WPARAM> record;
  std::atomic<LPARAM> reply;
  // What settling frees and unhooks.
  HGLOBAL record_block;
  void* reply_block;
  HHOOK before;
  HHOOK after;
};
constinit Slot g_slots[kSlots] = {};
constinit std::atomic<bool> g_pinned{false};

LPARAM probe_id(size_t index, uint32_t word) {
  return static_cast<LPARAM>((word & ~kFlags) | static_cast<uint32_t>(index));
}

// Adds flags to the slot's word while it is still the generation seen and
// passes the test; answers the word it changed, or 0 when it did not.
template <typename Test>
uint32_t mark(Slot& slot, uint32_t generation, uint32_t add, Test test) {
  uint32_t w = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if ((w & ~kFlags) != generation || !test(w)) return 0;
    if (slot.word.compare_exchange_weak(w, w | add, std::memory_order_acq_rel, std::memory_order_acquire)) return w;
  }
}

void settle(Slot& slot, bool free_record) {
  if (slot.before) os::UnhookWindowsHookEx(slot.before);
  if (slot.after) os::UnhookWindowsHookEx(slot.after);
  if (free_record) os::GlobalFree(slot.record_block);
  os::HeapFree(os::GetProcessHeap(), 0, slot.reply_block);
  const uint32_t w = slot.word.load(std::memory_order_relaxed);
  slot.word.store((w & ~kFlags) + kGenerationStep, std::memory_order_release);
}

bool is_record(const Slot& slot, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return hwnd == slot.window.load(std::memory_order_relaxed) && message == slot.message.load(std::memory_order_relaxed) &&
         wparam == slot.record.load(std::memory_order_relaxed) && lparam == slot.reply.load(std::memory_order_relaxed);
}

// WH_CALLWNDPROC, on the window's thread.
LRESULT CALLBACK before_procedure(int code, WPARAM own, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lparam);
    const bool probe = m->message == WM_NULL && m->wParam == kProbeMark;
    for (size_t i = 0; i < kSlots; i++) {
      Slot& slot = g_slots[i];
      const uint32_t w = slot.word.load(std::memory_order_acquire);
      if (!(w & kArmed) || (w & (kTaken | kWithdrawn))) continue;
      const uint32_t generation = w & ~kFlags;
      if (probe) {
        if (m->lParam != probe_id(i, w) || m->hwnd != slot.window.load(std::memory_order_relaxed)) continue;
        if (mark(slot, generation, kWithdrawn, [](uint32_t v) { return !(v & (kTaken | kWithdrawn)); }))
          settle(slot, true);
      } else if (is_record(slot, m->hwnd, m->message, m->wParam, m->lParam)) {
        mark(slot, generation, kTaken, [](uint32_t v) { return !(v & (kTaken | kWithdrawn)); });
      }
    }
  }
  return os::CallNextHookEx(nullptr, code, own, lparam);
}

// WH_CALLWNDPROCRET, on the window's thread, also after ReplyMessage.
LRESULT CALLBACK after_procedure(int code, WPARAM own, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    for (Slot& slot : g_slots) {
      const uint32_t w = slot.word.load(std::memory_order_acquire);
      if (!(w & kTaken) || (w & kReturned) || !is_record(slot, m->hwnd, m->message, m->wParam, m->lParam)) continue;
      const uint32_t was = mark(slot, w & ~kFlags, kReturned, [](uint32_t v) { return (v & kTaken) && !(v & kReturned); });
      if (was & kLeft) settle(slot, false);
    }
  }
  return os::CallNextHookEx(nullptr, code, own, lparam);
}

bool pin_library() {
  if (g_pinned.load(std::memory_order_acquire)) return true;
  HMODULE module = nullptr;
  if (!os::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&before_procedure)), &module))
    return false;
  g_pinned.store(true, std::memory_order_release);
  return true;
}

Slot* claim_slot() {
  for (Slot& slot : g_slots) {
    uint32_t w = slot.word.load(std::memory_order_relaxed);
    if (w & kFlags) continue;
    if (slot.word.compare_exchange_strong(w, w | kClaimed, std::memory_order_acquire, std::memory_order_relaxed))
      return &slot;
  }
  return nullptr;
}

void release_unarmed(Slot& slot) {
  if (slot.before) os::UnhookWindowsHookEx(slot.before);
  if (slot.after) os::UnhookWindowsHookEx(slot.after);
  const uint32_t w = slot.word.load(std::memory_order_relaxed);
  slot.word.store((w & ~kFlags) + kGenerationStep, std::memory_order_release);
}

}  // namespace

WatchedSend* watch_send(HWND window, UINT message, HGLOBAL record, void* reply_block, LPARAM reply) {
  DWORD process = 0;
  const DWORD thread = os::GetWindowThreadProcessId(window, &process);
  // Hooks reach only threads of this process; a window thread of another
  // process gets its record unwatched.
  if (!thread || process != os::GetCurrentProcessId() || !pin_library()) return nullptr;
  Slot* slot = claim_slot();
  if (!slot) return nullptr;
  slot->window.store(window, std::memory_order_relaxed);
  slot->message.store(message, std::memory_order_relaxed);
  slot->record.store(reinterpret_cast<WPARAM>(record), std::memory_order_relaxed);
  slot->reply.store(reply, std::memory_order_relaxed);
  slot->record_block = record;
  slot->reply_block = reply_block;
  slot->before = os::SetWindowsHookExW(WH_CALLWNDPROC, before_procedure, nullptr, thread);
  slot->after = slot->before ? os::SetWindowsHookExW(WH_CALLWNDPROCRET, after_procedure, nullptr, thread) : nullptr;
  if (!slot->after) {
    release_unarmed(*slot);
    return nullptr;
  }
  const uint32_t w = slot->word.load(std::memory_order_relaxed);
  slot->word.store((w & ~kFlags) | kArmed, std::memory_order_release);
  return reinterpret_cast<WatchedSend*>(slot);
}

void end_watched_send(WatchedSend* watched, bool answered, DWORD error) {
  Slot& slot = *reinterpret_cast<Slot*>(watched);
  // Nothing settles the slot before it is left; once it is, it may be
  // settled and claimed again at any moment, so read what the probe needs now.
  const uint32_t generation = slot.word.load(std::memory_order_acquire) & ~kFlags;
  const HWND window = slot.window.load(std::memory_order_relaxed);
  const LPARAM probe = probe_id(static_cast<size_t>(&slot - g_slots), generation);
  // A send that failed while its record was untaken is out of every queue:
  // the window never had it.
  if (!answered && error != ERROR_TIMEOUT &&
      mark(slot, generation, kWithdrawn, [](uint32_t v) { return !(v & (kTaken | kWithdrawn)); })) {
    settle(slot, true);
    return;
  }
  const uint32_t was = mark(slot, generation, kLeft, [](uint32_t) { return true; });
  if (was & kReturned) {
    settle(slot, false);
    return;
  }
  if (was & (kTaken | kWithdrawn)) return;  // the hooks settle it once the procedure returned
  // Timed out untaken: withdrawn, or taken a moment ago with the hook about
  // to run. The probe, queued behind it, tells which. A probe that cannot be
  // queued leaves the slot to a record that may still come.
  os::SendNotifyMessageW(window, WM_NULL, kProbeMark, probe);
}

long watched_replies() {
  long n = 0;
  for (const Slot& slot : g_slots)
    if (slot.word.load(std::memory_order_acquire) & kLeft) n++;
  return n;
}

}  // namespace prn::relay
