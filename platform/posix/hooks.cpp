// Window-procedure hooks (WH_CALLWNDPROC, WH_CALLWNDPROCRET) on one thread of
// this process, and the procedure call of a sent message that runs them.
//
// A hook watches the thread it names; it goes when that thread ends, or at
// UnhookWindowsHookEx from any thread of the process. The thread that
// installed it may end first: the hook stays, as Wine keeps it. Every
// sent message (from another thread or the own one, creation and destruction
// messages too) runs the target thread's WH_CALLWNDPROC chain before its
// procedure and its WH_CALLWNDPROCRET chain after it, newest hook first; a
// dispatched posted message runs neither. CallNextHookEx goes on along the
// chain that the calling thread is running now, skipping hooks removed
// meanwhile. A hook state (Hook::removed, under State::mutex):
//
//   state      how it gets there                             what its chains do
//   installed  SetWindowsHookExW                             call it in turn
//   removed    UnhookWindowsHookEx (its own procedure may     skip it, also in a chain that
//              call it), or its target's thread ended         is running already
#include "handle_table.h"
#include "window_state.h"

#include <algorithm>

namespace prn::posix::windows {
namespace {

// One chain being run on this thread: hooks are called through it, and
// CallNextHookEx finds the next one through it. Innermost last.
struct Chain {
  std::vector<std::shared_ptr<Hook>> hooks;  // newest first, as they were when the chain began
  size_t next = 0;
};
thread_local std::vector<Chain*> t_chains;

constexpr int kFirstHookType = -1;  // WH_MSGFILTER
constexpr int kLastHookType = 14;   // WH_MOUSE_LL

bool hookable(int type) { return type == WH_CALLWNDPROC || type == WH_CALLWNDPROCRET; }

// Calls the first hook at or after chain.next that is still installed.
LRESULT call_next(Chain& chain, int code, WPARAM wparam, LPARAM lparam) {
  State& s = state();
  HOOKPROC proc = nullptr;
  {
    Lock lock(s.mutex);
    while (chain.next < chain.hooks.size() && chain.hooks[chain.next]->removed) chain.next++;
    if (chain.next == chain.hooks.size()) return 0;
    proc = chain.hooks[chain.next++]->proc;
  }
  return proc(code, wparam, lparam);
}

// Runs the thread's chain of one type, if it has any hook of it.
void run_chain(State& s, int type, DWORD thread, bool same_thread, LPARAM lparam) {
  if (s.hooks_installed.load(std::memory_order_acquire) == 0) return;
  Chain chain;
  {
    Lock lock(s.mutex);
    for (auto it = s.hooks.rbegin(); it != s.hooks.rend(); ++it)
      if ((*it)->type == type && (*it)->target == thread) chain.hooks.push_back(*it);
  }
  if (chain.hooks.empty()) return;
  t_chains.push_back(&chain);
  call_next(chain, HC_ACTION, same_thread ? 1 : 0, lparam);
  t_chains.pop_back();
}

void remove(State& s, std::vector<std::shared_ptr<Hook>>::iterator it) {
  (*it)->removed = true;
  s.hooks.erase(it);
  s.hooks_installed.fetch_sub(1, std::memory_order_release);
}

}  // namespace

LRESULT call_sent_proc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, bool same_thread) {
  State& s = state();
  if (s.hooks_installed.load(std::memory_order_acquire) == 0) return call_proc(proc, hwnd, message, wparam, lparam);
  const DWORD saved = GetLastError();
  const DWORD thread = ::GetCurrentThreadId();
  SetLastError(saved);
  CWPSTRUCT before{lparam, wparam, message, hwnd};
  run_chain(s, WH_CALLWNDPROC, thread, same_thread, reinterpret_cast<LPARAM>(&before));
  LRESULT r = call_proc(proc, hwnd, message, wparam, lparam);
  CWPRETSTRUCT after{r, lparam, wparam, message, hwnd};
  run_chain(s, WH_CALLWNDPROCRET, thread, same_thread, reinterpret_cast<LPARAM>(&after));
  return r;
}

void end_thread_hooks(State& s) {
  t_chains.clear();  // a thread that ended inside a hook never came back to pop its chains
  if (s.hooks_installed.load(std::memory_order_acquire) == 0) return;
  const DWORD saved = GetLastError();
  const DWORD thread = ::GetCurrentThreadId();
  SetLastError(saved);
  Lock lock(s.mutex);
  for (auto it = s.hooks.begin(); it != s.hooks.end();) {
    if ((*it)->target == thread) {
      remove(s, it);
      it = s.hooks.begin();
    } else {
      ++it;
    }
  }
}

}  // namespace prn::posix::windows

using namespace prn::posix;
using namespace prn::posix::windows;

extern "C" {

HHOOK WINAPI SetWindowsHookExW(int type, HOOKPROC proc, HINSTANCE module, DWORD thread_id) {
  if (type < kFirstHookType || type > kLastHookType) return fail(ERROR_INVALID_PARAMETER), nullptr;
  if (!hookable(type)) return fail(ERROR_CALL_NOT_IMPLEMENTED), nullptr;  // a hook type we do not run
  if (!proc) return fail(ERROR_INVALID_FILTER_PROC), nullptr;
  if (!thread_id) return fail(module ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_HOOK_NEEDS_HMOD), nullptr;
  const DWORD me = ::GetCurrentThreadId();
  State& s = state();
  Lock lock(s.mutex);
  if (thread_id != me && !s.queues_by_thread.count(thread_id)) return fail(ERROR_INVALID_PARAMETER), nullptr;
  auto hook = std::make_shared<Hook>();
  hook->handle = reinterpret_cast<HHOOK>(s.next_hook);
  s.next_hook += 2;  // odd values: never NULL, never a window or a kernel handle
  hook->type = type;
  hook->proc = proc;
  hook->target = thread_id;
  s.hooks.push_back(hook);
  s.hooks_installed.fetch_add(1, std::memory_order_release);
  return hook->handle;
}

BOOL WINAPI UnhookWindowsHookEx(HHOOK handle) {
  State& s = state();
  Lock lock(s.mutex);
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const auto& h) { return h->handle == handle; });
  if (!handle) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if (it == s.hooks.end()) return fail(ERROR_INVALID_HOOK_HANDLE), FALSE;
  remove(s, it);
  return TRUE;
}

// The hook argument is ignored, as on Windows: the chain is the one this
// thread runs now.
LRESULT WINAPI CallNextHookEx(HHOOK, int code, WPARAM wparam, LPARAM lparam) {
  if (t_chains.empty()) return 0;
  return call_next(*t_chains.back(), code, wparam, lparam);
}

}  // extern "C"
