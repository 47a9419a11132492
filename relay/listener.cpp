// WaitForPrnPipe, SetListeningPriority and the listener thread.
//
// A listener's states:
//   Starting   created suspended and resumed by its start, it waits for the
//              start's answer: ListenerThreadHandle claimed for it with one
//              compare-and-exchange, or lost to another start (it then ends
//              before it makes a pipe). The start never touches the thread
//              handle after the claim: from then on a stop may own it.
//   Accepting  counted in g_accepting, blocked in ConnectNamedPipe
//   Serving    a handler has the client; the listener waits for it to end,
//              and once stopped cancels the handler's blocked pipe calls
//   Ended      the instance closed once, the context released, the
//              library's reference given back as the thread ends
// Stopped means ListenerThreadHandle no longer names it or a stop request came
// after it started. A stopped listener never starts to accept again; the stop
// cancels a ConnectNamedPipe that its stop record did not end (a stop given
// another pipe's name), and a start meanwhile waits for such a listener.
#include "relay/relay.h"

namespace prn::relay {

constinit std::atomic<HANDLE> ListenerThreadHandle{nullptr};
constinit std::atomic<unsigned> StopGeneration{0};

namespace {

// Length of a null-terminated name, or limit + 1 when it is longer than limit.
DWORD bounded_length(const WCHAR* text, DWORD limit) {
  DWORD n = 0;
  while (n <= limit && text[n]) n++;
  return n;
}

// A client that opened the instance before ConnectNamedPipe is served like
// any other, also when it has already written its record and closed its end
// (ERROR_NO_DATA): the record is still queued, and ending the relay for it
// would leave every later client without a listener.
bool client_came_first(DWORD error) { return error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA; }

// Listeners in ConnectNamedPipe or about to call it.
constinit std::atomic<long> g_accepting{0};

// Waits for the next client unless the relay was stopped. Counted before the
// test, and a stop changes the generation before a start looks at the count,
// so a start never misses a listener that a stop did not reach.
bool accept_client(RelayListenerContext* ctx, HANDLE instance) {
  g_accepting.fetch_add(1, std::memory_order_seq_cst);
  bool connected = still_running(ctx) &&
                   (os::ConnectNamedPipe(instance, nullptr) || client_came_first(os::GetLastError()));
  g_accepting.fetch_sub(1, std::memory_order_seq_cst);
  return connected;
}

// A listener that a stop reached leaves ConnectNamedPipe as soon as the stop
// connects; give it a moment. One that a stop missed stays, and refuses the start.
bool no_stopped_listener_accepting() {
  for (DWORD waited = 0; g_accepting.load(std::memory_order_seq_cst); waited += 10) {
    if (waited >= kStoppedListenerGraceMs) return false;
    os::Sleep(10);
  }
  return true;
}

// The listener never lets go of a handler that may still use the context and
// the instance: a silent client or a slow window only makes it wait longer.
// Once the relay is stopped, the handler's blocked pipe calls are cancelled,
// so a client that holds the instance cannot hold the relay.
void wait_for_handler(const RelayListenerContext* ctx, HANDLE handler) {
  for (;;) {
    DWORD r = os::WaitForSingleObject(handler, kCancelSpellMs);
    if (r == WAIT_OBJECT_0) return;
    if (!still_running(ctx)) os::CancelSynchronousIo(handler);
    if (r != WAIT_TIMEOUT) os::Sleep(100);  // cannot happen on a valid handle; do not spin
  }
}

// What the system's default grants the pipe's owner, SYSTEM and the
// administrators, and nothing to anyone else: the default also lets everyone
// and anonymous read, and a reader of another session could hold the single
// instance. Writing always needed one of the three.
constexpr WCHAR kPipeSecurity[] = WSTR("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)");

// The relay's one instance, or INVALID_HANDLE_VALUE. The first instance of
// the name, or none: a process that made the name first would otherwise
// receive the records beside us (or instead of us). The driver side is
// always on this machine; a remote client could only hold the instance.
HANDLE create_instance(const RelayListenerContext* ctx) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!os::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &descriptor,
                                                                nullptr))
    return INVALID_HANDLE_VALUE;  // never with the default's wider access
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
  HANDLE instance = os::CreateNamedPipeW(ctx->pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                             PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, protocol::kRecordSize, protocol::kRecordSize,
                                         10000, &security);
  os::LocalFree(descriptor);
  return instance;
}

void release_context(RelayListenerContext* ctx) { os::HeapFree(os::GetProcessHeap(), 0, ctx); }

// The listener's last act: the context goes, then the library's reference
// with the thread, so no code of the library runs after it.
[[noreturn]] void end_listener(RelayListenerContext* ctx) {
  HMODULE module = ctx->module;
  release_context(ctx);
  os::FreeLibraryAndExitThread(module, 0);
  __builtin_unreachable();
}

// The start's answer comes right after it resumed the thread.
bool claimed_by_start(const RelayListenerContext* ctx) {
  for (int spins = 0;; spins++) {
    int answer = __atomic_load_n(&ctx->start, __ATOMIC_ACQUIRE);
    if (answer != kStartPending) return answer == kStartClaimed;
    os::Sleep(spins < 64 ? 0 : 1);
  }
}

// A handler thread for the client just accepted, holding its own reference
// to the library; null when it cannot start.
HANDLE start_handler(RelayListenerContext* ctx) {
  HMODULE module = module_reference();
  if (!module) return nullptr;
  HANDLE handler = os::CreateThread(nullptr, 0, handler_main, ctx, 0, nullptr);
  if (!handler) os::FreeLibrary(module);
  return handler;
}

}  // namespace

DWORD WINAPI listener_main(LPVOID param) {
  auto* ctx = static_cast<RelayListenerContext*>(param);
  HANDLE instance = claimed_by_start(ctx) && still_running(ctx) ? create_instance(ctx) : INVALID_HANDLE_VALUE;
  if (instance == INVALID_HANDLE_VALUE) end_listener(ctx);
  while (accept_client(ctx, instance)) {
    ctx->instance = instance;
    HANDLE handler = start_handler(ctx);
    if (!handler) break;  // closing the instance below drops the client
    wait_for_handler(ctx, handler);
    os::CloseHandle(handler);
    if (__atomic_load_n(&ctx->instance_closed, __ATOMIC_ACQUIRE)) break;
  }
  if (!__atomic_load_n(&ctx->instance_closed, __ATOMIC_ACQUIRE)) os::CloseHandle(instance);
  end_listener(ctx);
}

}  // namespace prn::relay

using namespace prn;
using namespace prn::relay;

extern "C" int WaitForPrnPipe(LPCWSTR pipe_name, HWND window, UINT message) {
  if (!pipe_name || !window || window == reinterpret_cast<HWND>(INVALID_HANDLE_VALUE)) return 0;
  // One relay at a time: the module keeps one listener handle.
  if (ListenerThreadHandle.load(std::memory_order_acquire)) return 0;
  DWORD length = bounded_length(pipe_name, protocol::kPipeNameMax);
  if (length > protocol::kPipeNameMax) return 0;
  if (!no_stopped_listener_accepting()) return 0;

  auto* ctx = static_cast<RelayListenerContext*>(
      os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(RelayListenerContext)));
  if (!ctx) return 0;
  copy_bytes(ctx->pipe_name, pipe_name, (length + 1) * sizeof(WCHAR));
  ctx->window = window;
  ctx->message = message;
  ctx->generation = StopGeneration.load(std::memory_order_acquire);
  ctx->module = module_reference();
  if (!ctx->module) {
    release_context(ctx);
    return 0;
  }

  HANDLE thread = os::CreateThread(nullptr, 0, listener_main, ctx, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    os::FreeLibrary(ctx->module);
    release_context(ctx);
    return 0;
  }
  __atomic_store_n(&ctx->thread, thread, __ATOMIC_RELEASE);
  // Resumed while this start still owns the handle: once it is claimed, a
  // stop on another thread may close it at any moment. The listener waits
  // for the answer below before its first test.
  DWORD previous = os::ResumeThread(thread);
  if (previous == static_cast<DWORD>(-1)) {
    // It never ran: try once more so it can release the context and the
    // library's reference itself, and leave the relay unclaimed.
    __atomic_store_n(&ctx->start, kStartLost, __ATOMIC_RELEASE);
    os::ResumeThread(thread);
    os::CloseHandle(thread);
    return 0;
  }
  // In one step, so that of two starts at once only one keeps a listener.
  HANDLE none = nullptr;
  if (!ListenerThreadHandle.compare_exchange_strong(none, thread, std::memory_order_seq_cst)) {
    __atomic_store_n(&ctx->start, kStartLost, __ATOMIC_RELEASE);  // it ends by itself
    os::CloseHandle(thread);
    return 0;
  }
  // The handle is no longer ours to touch, nor, once answered, the context.
  __atomic_store_n(&ctx->start, kStartClaimed, __ATOMIC_RELEASE);
  return previous != 0 ? 1 : 0;
}

extern "C" int SetListeningPriority(int priority) {
  HANDLE thread = ListenerThreadHandle.load(std::memory_order_acquire);
  if (!thread) return 0;
  return os::SetThreadPriority(thread, priority);
}
