// Window classes and windows, in-process: what each call does to them. The
// queues they post to and the sends between threads are message_queue.cpp's;
// what is locked when: window_state.h.
//
// A window's life (its HWND is in the table from creating to gone):
//
//   state       entered by                          leaves for
//   creating    CreateWindowExW: in the table,      live when WM_NCCREATE and WM_CREATE
//               WM_NCCREATE then WM_CREATE sent     accept; else destroying (WM_NCDESTROY
//                                                   only) and CreateWindowExW gives NULL
//   live        creation done                       destroying, by DestroyWindow on its
//                                                   own thread (or its parent's)
//   destroying  `destroying` set: WM_DESTROY, its   gone after WM_NCDESTROY; a second
//               children destroyed, WM_NCDESTROY    DestroyWindow meanwhile does nothing,
//                                                   and broadcasts skip it
//   gone        unlink_window: out of the table,    (the HWND names nothing; a later
//               queued messages dropped, waiting    window reuses the slot with a new
//               senders failed with 1400            generation)
//
// A procedure may destroy its window inside any of its messages: each step
// looks the HWND up again after calling it.
#include "handle_table.h"
#include "window_state.h"

#include <algorithm>

namespace prn::posix::windows {
namespace {

// Registers classes, builds and tears down windows, and reads or changes their stored values, all
// through the shared State. Work that sends messages follows one pattern: look the HWND up under
// State::mutex, copy the procedure out, release the mutex, call the procedure, then look the HWND
// up again, because the procedure may have destroyed the window or replaced itself. Normal
// destruction, failed creation and thread end all finish in unlink_window. The destroying flag
// keeps a teardown from starting twice.
constexpr size_t kMaxClassName = 255;
constexpr int kMaxExtraBytes = 40;

// A class may be named by its atom, carried in the pointer value itself, so such a pointer must
// never be dereferenced. 0xC000, the first atom handed out, passes this test; so does null, which
// callers reject beforehand.
bool is_atom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

bool same_name(const std::u16string& a, LPCWSTR b) {
  size_t i = 0;
  // The test for b's terminator comes first, so b is never read past its end: "Foo" against "Fo"
  // stops at index 2.
  for (; i < a.size(); i++)
    if (!b[i] || upcase(a[i]) != upcase(b[i])) return false;
  // Without this, a registered "Foo" would also match "Foobar".
  return b[i] == 0;
}

std::shared_ptr<WindowClass> find_class(State& s, LPCWSTR name) {
  for (auto& c : s.classes)
    if (is_atom(name) ? c->atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)) : same_name(c->name, name))
      return c;
  return nullptr;
}

// Takes the window out of the table: its HWND is stale from now on, its
// queued messages go with it and senders still waiting for it are released.
// Lock held.
void unlink_window(State& s, const std::shared_ptr<Window>& w) {
  // Callers pass a shared_ptr of their own, so w stays usable after the table lets go of it.
  s.windows.remove(reinterpret_cast<uintptr_t>(w->hwnd));
  // Balances the increment in CreateWindowExW; UnregisterClassW refuses the class until this count
  // is back to 0.
  w->cls->windows--;
  forget_window(*w->queue, w->hwnd);
}

// Creation failed in WM_NCCREATE/WM_CREATE: the half-made window gets only
// WM_NCDESTROY, as on Windows, and CreateWindowExW returns NULL.
HWND abandon_creation(HWND hwnd) {
  State& s = state();
  WNDPROC proc;
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    if (!w || w->destroying) return nullptr;  // destroyed by its own procedure meanwhile
    w->destroying = true;
    proc = w->proc;
  }
  call_sent_proc(proc, hwnd, WM_NCDESTROY, 0, 0, true);
  Lock lock(s.mutex);
  if (auto w = find_window(s, hwnd)) unlink_window(s, w);
  return nullptr;
}

// DestroyWindow's work once the window is known to be the caller's.
void destroy_window(HWND hwnd) {
  State& s = state();
  WNDPROC proc;
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    if (!w || w->destroying) return;
    w->destroying = true;
    proc = w->proc;
  }
  call_sent_proc(proc, hwnd, WM_DESTROY, 0, 0, true);
  std::vector<HWND> children;
  {
    Lock lock(s.mutex);
    s.windows.for_each([&](const std::shared_ptr<Window>& w) {
      if (w->parent == hwnd) children.push_back(w->hwnd);
    });
  }
  for (HWND child : children) destroy_window(child);
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    proc = w ? w->proc : proc;
  }
  call_sent_proc(proc, hwnd, WM_NCDESTROY, 0, 0, true);
  Lock lock(s.mutex);
  if (auto w = find_window(s, hwnd)) unlink_window(s, w);
}

// The styles a window gets from what it was made with: a window that is no
// child clips its siblings, an overlapped one has a caption, and the raised
// edge goes with a dialog frame or a sizing border, as Windows adds them.
constexpr DWORD kDlgFrame = 0x00400000, kThickFrame = 0x00040000;
constexpr DWORD kExDlgModalFrame = 0x00000001, kExStaticEdge = 0x00020000;
DWORD full_style(DWORD style) {
  if (!(style & (WS_CHILD | WS_POPUP))) style |= WS_CAPTION;
  if (!(style & WS_CHILD)) style |= WS_CLIPSIBLINGS;
  return style;
}
DWORD full_ex_style(DWORD style, DWORD ex_style) {
  bool edge = (ex_style & kExDlgModalFrame) || (!(ex_style & kExStaticEdge) && (style & (kDlgFrame | kThickFrame)));
  return edge ? ex_style | WS_EX_WINDOWEDGE : ex_style & ~static_cast<DWORD>(WS_EX_WINDOWEDGE);
}

// Index checks of Get/SetWindowLongPtrW; returns the extra-byte slot or null.
unsigned char* extra_slot(Window& w, int index) {
  // The whole value must fit. With 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last
  // valid one; 9 would end at 17. The index need not be aligned, which is why callers copy with
  // memcpy.
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w.extra.size()) return nullptr;
  return w.extra.data() + index;
}

}  // namespace
}  // namespace prn::posix::windows

namespace prn::posix {

void release_thread_state() {
  using namespace windows;
  State& s = state();
  end_thread_hooks(s);  // a thread without a queue may own hooks too
  if (!current_queue()) return;
  Lock lock(s.mutex);
  std::shared_ptr<Queue> q = end_own_queue(s);
  if (!q) return;
  // The thread is gone: its windows vanish without messages, as on Windows.
  std::vector<std::shared_ptr<Window>> gone;
  s.windows.for_each([&](const std::shared_ptr<Window>& w) {
    if (w->queue == q) gone.push_back(w);
  });
  for (const auto& w : gone) unlink_window(s, w);
}

}  // namespace prn::posix

using namespace prn::posix;
using namespace prn::posix::windows;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpfnWndProc ||
      wc->cbClsExtra < 0 || wc->cbWndExtra < 0 || wc->cbWndExtra > kMaxExtraBytes)
    return fail(ERROR_INVALID_PARAMETER), 0;
  // The name is read as a string below, which an atom would not survive.
  if (is_atom(wc->lpszClassName)) return fail(ERROR_INVALID_PARAMETER), 0;
  size_t length = 0;
  while (wc->lpszClassName[length]) length++;
  if (length == 0 || length > kMaxClassName) return fail(ERROR_INVALID_PARAMETER), 0;
  State& s = state();
  Lock lock(s.mutex);
  if (find_class(s, wc->lpszClassName)) return fail(ERROR_CLASS_ALREADY_EXISTS), 0;
  if (s.next_atom == 0) return fail(ERROR_NOT_ENOUGH_MEMORY), 0;  // all 16k atoms used
  auto c = std::make_shared<WindowClass>();
  c->name.assign(wc->lpszClassName, length);
  // Counts up from 0xC000. After 0xFFFF the 16-bit value wraps to 0, which the check above takes
  // as exhausted. Unregistering a class does not give its atom back.
  c->atom = s.next_atom++;
  c->proc = wc->lpfnWndProc;
  c->extra_bytes = wc->cbWndExtra;
  c->instance = wc->hInstance;
  s.classes.push_back(c);
  return c->atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  if (!class_name) return fail(ERROR_CLASS_DOES_NOT_EXIST), FALSE;
  State& s = state();
  Lock lock(s.mutex);
  auto c = find_class(s, class_name);
  if (!c) return fail(ERROR_CLASS_DOES_NOT_EXIST), FALSE;
  if (c->windows) return fail(ERROR_CLASS_HAS_WINDOWS), FALSE;
  s.classes.erase(std::find(s.classes.begin(), s.classes.end(), c));
  return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
  if (!class_name) return fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
  State& s = state();
  HWND hwnd;
  WNDPROC proc;
  {
    Lock lock(s.mutex);
    auto c = find_class(s, class_name);
    if (!c) return fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
    std::shared_ptr<Queue> me = own_queue(s);
    HWND real_parent = nullptr;
    if (parent && parent != HWND_MESSAGE) {
      auto p = find_window(s, parent);
      if (!p) return fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
      // Children live and die with their parent on its thread.
      if (p->queue != me) return fail(ERROR_ACCESS_DENIED), nullptr;
      real_parent = parent;
    }
    auto w = std::make_shared<Window>();
    uintptr_t value = 0;
    if (s.windows.add(w, &value) != WindowTable::Added::ok) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    hwnd = w->hwnd = reinterpret_cast<HWND>(value);
    w->cls = c;
    w->queue = me;
    w->proc = proc = c->proc;
    w->parent = real_parent;
    w->instance = instance;
    w->style = full_style(style);
    w->ex_style = full_ex_style(w->style, ex_style);
    if (style & WS_CHILD) w->id = reinterpret_cast<LONG_PTR>(menu);
    w->message_only = parent == HWND_MESSAGE;
    w->extra.assign(static_cast<size_t>(c->extra_bytes), 0);
    c->windows++;
  }
  CREATESTRUCTW cs{};
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cy = height;
  cs.cx = width;
  cs.y = y;
  cs.x = x;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = window_name;
  cs.lpszClass = class_name;
  cs.dwExStyle = ex_style;
  auto lp = reinterpret_cast<LPARAM>(&cs);
  if (!call_sent_proc(proc, hwnd, WM_NCCREATE, 0, lp, true)) return abandon_creation(hwnd);
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    if (!w) return nullptr;  // destroyed inside WM_NCCREATE
    proc = w->proc;          // may have been replaced inside WM_NCCREATE
  }
  if (call_sent_proc(proc, hwnd, WM_CREATE, 0, lp, true) == -1) return abandon_creation(hwnd);
  Lock lock(s.mutex);
  return find_window(s, hwnd) ? hwnd : nullptr;
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
  State& s = state();
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    // No window, or another thread's: neither is the caller's to destroy.
    if (!w || w->queue != current_queue()) return fail(ERROR_ACCESS_DENIED), FALSE;
  }
  destroy_window(hwnd);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) {
  State& s = state();
  Lock lock(s.mutex);
  if (find_window(s, hwnd)) return TRUE;
  return fail(ERROR_INVALID_WINDOW_HANDLE), FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  State& s = state();
  DWORD thread_id;
  {
    Lock lock(s.mutex);
    auto w = find_window(s, hwnd);
    if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    thread_id = w->queue->thread_id;
  }
  if (process_id) *process_id = GetCurrentProcessId();
  return thread_id;
}

// Returns the previous value, which may itself be 0. Success leaves the last error untouched, so a
// caller can clear it beforehand to tell the two apart.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  State& s = state();
  Lock lock(s.mutex);
  auto w = find_window(s, hwnd);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  LONG_PTR old;
  if (index == GWLP_USERDATA) {
    old = w->user_data;
    w->user_data = value;
  } else if (index == GWLP_WNDPROC) {
    if (!value) return fail(ERROR_INVALID_PARAMETER), 0;
    old = reinterpret_cast<LONG_PTR>(w->proc);
    // Applies from the next time the procedure is looked up; a call already under way finishes in
    // the old one.
    w->proc = reinterpret_cast<WNDPROC>(value);
  } else if (unsigned char* p = extra_slot(*w, index)) {
    __builtin_memcpy(&old, p, sizeof old);
    __builtin_memcpy(p, &value, sizeof value);
  } else {
    return fail(ERROR_INVALID_INDEX), 0;
  }
  return old;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index) {
  State& s = state();
  Lock lock(s.mutex);
  auto w = find_window(s, hwnd);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  switch (index) {
    case GWLP_USERDATA: return w->user_data;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent);
    case GWL_STYLE: return w->style;  // widened without its sign, as Windows gives it
    case GWL_EXSTYLE: return w->ex_style;
    case GWLP_ID: return w->id;
    default: break;
  }
  if (unsigned char* p = extra_slot(*w, index)) {
    LONG_PTR v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  return fail(ERROR_INVALID_INDEX), 0;
}

LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
  switch (message) {
    // Returning 0 here would make CreateWindowExW abandon the window.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    default: return 0;
  }
}

}  // extern "C"
