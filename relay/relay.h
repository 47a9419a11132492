// What the listener, the connection handler and the stop request share.
#pragma once

#include "platform.h"
#include "prnrelay.h"
#include "relay/protocol.h"

#include <atomic>

namespace prn::relay {

// The wire format's numbers live in protocol.h; these are the relay's own.
constexpr DWORD kHandlerSpellMs = 5000;  // how long the listener waits for a handler at a time
// The upper bound of a stop: it waits this long for a busy pipe, and for its
// listener to end.
constexpr DWORD kStopBoundMs = 5000;
// How often a stopped relay's blocked calls are cancelled again, since a
// cancellation reaches only a call under way: a thread between two calls
// meets it at the next one.
constexpr DWORD kCancelSpellMs = 20;
// How long a start waits for a stopped listener that is still taking a client.
constexpr DWORD kStoppedListenerGraceMs = 1000;

// One per started listener, allocated by WaitForPrnPipe and released by the
// listener as its last act; each connection handler borrows it.
struct RelayListenerContext {
  WCHAR pipe_name[protocol::kPipeNameMax + 1];  // and the terminator
  HWND window;
  UINT message;
  HANDLE instance;  // the instance the current handler serves
  // Set by the handler that closed the instance on a stop record: the
  // listener must then end without touching the instance again.
  bool instance_closed;
  // The stop generation this listener was started in: a later EndWaitPrnPipe
  // ends it even when a newer relay has set ListenerThreadHandle again.
  unsigned generation;
  // This listener's own handle: a start that lost the race for
  // ListenerThreadHandle leaves a listener that must end at its first test.
  // Compared, never used: the handle belongs to ListenerThreadHandle.
  HANDLE thread;
  // Whether the start claimed ListenerThreadHandle for this listener; the
  // listener waits for the answer before it does anything.
  int start;  // StartAnswer, read and written with __atomic builtins
  // The library's module: the listener and each handler hold a reference to
  // it, taken by whoever starts the thread and given back as the thread's
  // last act, so the library stays loaded while its code runs.
  HMODULE module;
};

enum StartAnswer : int { kStartPending, kStartClaimed, kStartLost };

// The listener thread's handle and the relay's run flag.
extern constinit std::atomic<HANDLE> ListenerThreadHandle;
// Counts the stop requests, so that a listener can tell that its own relay was
// stopped even when the stop record never reached it.
extern constinit std::atomic<unsigned> StopGeneration;

// Whether the relay of this context still runs: ListenerThreadHandle names
// its listener and no stop came since it started. Handle values are reused
// once closed, so the generation decides.
inline bool still_running(const RelayListenerContext* ctx) {
  return ListenerThreadHandle.load(std::memory_order_seq_cst) == __atomic_load_n(&ctx->thread, __ATOMIC_ACQUIRE) &&
         StopGeneration.load(std::memory_order_seq_cst) == ctx->generation;
}

// A reference to this library for a thread about to be started, or null.
inline HMODULE module_reference() {
  HMODULE module = nullptr;
  if (!os::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&module_reference)), &module))
    return nullptr;
  return module;
}

DWORD WINAPI listener_main(LPVOID context);
DWORD WINAPI handler_main(LPVOID context);

// A request record sent to the window and followed there by hooks
// (watched_send.cpp), so that its reply buffer and, if the window never got
// it, its record block are freed once nothing can touch them any more.
struct WatchedSend;
// Starts following a record about to be sent; null when it cannot be
// followed (the caller then keeps what the window may still touch).
WatchedSend* watch_send(HWND window, UINT message, HGLOBAL record, void* reply_block, LPARAM reply);
// The send returned (answered, or failed with error) and the reply, if any,
// is written: the record block and the reply block are the watch's now.
void end_watched_send(WatchedSend* watched, bool answered, DWORD error);
// Reply buffers handed over to the hooks and not freed yet.
long watched_replies();

// Reply buffers the window procedure may still touch: those the hooks will
// free, and those kept for good when no watch could follow the send.
long kept_replies();

// Small byte helpers: the core links no C runtime.
inline void copy_bytes(void* to, const void* from, SIZE_T n) {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<const unsigned char*>(from);
  for (SIZE_T i = 0; i < n; i++) d[i] = s[i];
}

inline DWORD read_u32le(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

}  // namespace prn::relay
