// What the window calls (window.cpp) and the message queues (message_queue.cpp)
// share: classes, windows, per-thread queues, and the one lock over them.
//
// The lock rule: one mutex, State::mutex, guards every class, window, queue
// and send record. A function documented "lock held" is entered and left with
// it held and never lets go; one that takes a Lock& may let go while a window
// procedure runs and takes it again before it returns. Window procedures
// always run with the mutex released, so they may call any of these functions.
// Each thread that waits sleeps on its own queue's condition variable, under
// this mutex.
#pragma once

#include "shared.h"
#include "slot_table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Internal to the library: hidden, so that nothing named after these types
// (the standard library's instantiations over them above all) is exported.
namespace prn::posix {
namespace [[gnu::visibility("hidden")]] windows {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

struct Queue;

struct WindowClass {
  std::u16string name;  // as registered; compared case-insensitively
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  int extra_bytes = 0;
  HINSTANCE instance = nullptr;
  size_t windows = 0;
};

struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<WindowClass> cls;
  std::shared_ptr<Queue> queue;  // the owning thread's queue
  WNDPROC proc = nullptr;
  HWND parent = nullptr;  // a real parent window, or NULL
  HINSTANCE instance = nullptr;
  LONG_PTR user_data = 0;
  DWORD style = 0, ex_style = 0;  // as made, with what Windows adds (GWL_STYLE, GWL_EXSTYLE)
  LONG_PTR id = 0;                // a child's menu argument (GWLP_ID)
  bool message_only = false;      // made below HWND_MESSAGE: no broadcast reaches it
  std::vector<unsigned char> extra;
  bool destroying = false;
};

struct Send {
  enum class State { pending, taken, done, failed };
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  std::shared_ptr<Queue> sender;  // woken when the send is answered or fails; null: nobody waits
  State state = State::pending;
  LRESULT result = 0;
  DWORD error = 0;
};

// A window-procedure hook (hooks.cpp).
struct Hook {
  HHOOK handle = nullptr;
  int type = 0;
  HOOKPROC proc = nullptr;
  DWORD target = 0;  // the thread whose sent messages it sees
  bool removed = false;
};

struct Queue {
  DWORD thread_id = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<Send>> sends;  // not yet taken, oldest first
  // Taken, their procedures running on this thread, outermost first: a
  // thread that ends inside one (ExitThread) fails them, as it never returns.
  std::vector<std::shared_ptr<Send>> taken;
  bool quit = false;
  int quit_code = 0;
  bool waiting = false;         // asleep on cv for any reason
  bool waiting_posted = false;  // asleep in GetMessageW (a post wakes it too)
  UINT new_bits = 0;            // QS_ bits added since the last look
  Clock::time_point last_look = Clock::now();
  std::condition_variable cv;
};

// HWND values: (generation << 16) | (slot + 1). They stay within 31 bits, as
// Windows handles do (applications pass them through 32-bit fields), and the
// generation is never 0, so NULL, HWND_BROADCAST (0xffff), HWND_MESSAGE and
// other small values never name a window.
struct WindowLayout {
  static constexpr unsigned kShift = 0;
  static constexpr unsigned kSlotBits = 16;
  static constexpr uint32_t kGenerationMask = 0x7fff;
  static constexpr bool kZeroGeneration = false;
  static constexpr size_t kMaxSlots = (size_t{1} << kSlotBits) - 1;
};
using WindowTable = SlotTable<Window, WindowLayout>;

struct State {
  std::mutex mutex;
  WindowTable windows;
  std::vector<std::shared_ptr<WindowClass>> classes;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues_by_thread;
  ATOM next_atom = 0xC000;
  std::vector<std::shared_ptr<Hook>> hooks;  // oldest first
  uintptr_t next_hook = 0x10001;
  std::atomic<int> hooks_installed{0};  // read without the lock: a sent message skips hooks when 0
};
State& state();

// The window behind an HWND, or null. Lock held.
inline std::shared_ptr<Window> find_window(State& s, HWND hwnd) {
  return s.windows.find(reinterpret_cast<uintptr_t>(hwnd));
}

inline LRESULT call_proc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// ---- hooks.cpp -----------------------------------------------------------------

// Calls the procedure of a sent message between the calling thread's
// WH_CALLWNDPROC and WH_CALLWNDPROCRET chains. Lock not held.
LRESULT call_sent_proc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, bool same_thread);
// The calling thread is ending: the hooks it installed and those on it go. Lock not held.
void end_thread_hooks(State& s);

// ---- message_queue.cpp ---------------------------------------------------------

// The calling thread's queue, made on first use, as Windows makes one the
// first time a thread touches windows or messages. Lock held.
std::shared_ptr<Queue> own_queue(State& s);
// The calling thread's queue if it has one (no window can be its own otherwise).
const std::shared_ptr<Queue>& current_queue();
// The window is gone: its posted messages go and senders waiting for it are
// released with ERROR_INVALID_WINDOW_HANDLE. Lock held.
void forget_window(Queue& q, HWND hwnd);
// The calling thread is ending: takes its queue away, fails what waits in it,
// and returns it (null when it had none). Lock held.
std::shared_ptr<Queue> end_own_queue(State& s);

}  // namespace windows
}  // namespace prn::posix
