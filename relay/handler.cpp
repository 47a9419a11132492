// The connection handler: one record per connection, turned into a window message.
#include "relay/relay.h"

namespace prn::relay {
namespace {

struct Connection {
  HANDLE pipe;
  HWND window;
  UINT message;
};

void* heap_alloc_zeroed(SIZE_T bytes) { return os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
void heap_free(void* p) { os::HeapFree(os::GetProcessHeap(), 0, p); }

// A movable block holding exactly these bytes, or null.
HGLOBAL block_of(const void* bytes, DWORD size) {
  HGLOBAL block = os::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (!block) return nullptr;
  void* data = os::GlobalLock(block);
  if (!data) {
    os::GlobalFree(block);
    return nullptr;
  }
  copy_bytes(data, bytes, size);
  os::GlobalUnlock(block);
  return block;
}

// Reads into the buffer; returns the bytes that arrived, whatever the result
// (a message longer than the buffer fails with ERROR_MORE_DATA but fills it).
DWORD read_some(HANDLE pipe, void* buffer, DWORD size) {
  DWORD got = 0;
  os::ReadFile(pipe, buffer, size, &got, nullptr);
  return got;
}

void deliver_posted(const Connection& c, HGLOBAL record, DWORD kind) {
  // A refused post never reaches the application, so the block is still ours.
  if (!os::PostMessageW(c.window, c.message, reinterpret_cast<WPARAM>(record), 0)) os::GlobalFree(record);
  if (kind != 4) return;
  // Set after the post, so whoever wakes on it finds the message queued.
  HANDLE event = os::OpenEventW(kEventAllAccess, TRUE, WSTR("Quorvane_EndDoc"));
  if (!event) return;
  os::SetEvent(event);
  os::CloseHandle(event);
}

// After a send that timed out the window procedure may still be writing into
// the reply buffer, or may not have taken the message at all. The window's
// thread handles the messages sent from one thread in order, so once it has
// answered a later WM_NULL the request is behind it. While the relay runs we
// wait for that; once it is stopping and the window still does not answer,
// the buffer is left to the heap rather than freed under a running procedure.
void release_when_drained(HWND window, void* reply) {
  for (;;) {
    if (os::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, kHandlerSpellMs, nullptr)) {
      heap_free(reply);
      return;
    }
    if (os::GetLastError() != ERROR_TIMEOUT) return;  // window gone: cannot tell, keep it
    if (!ListenerThreadHandle.load(std::memory_order_acquire)) return;
  }
}

// Kind 7. Returns the reply buffer when it must outlive the connection.
void* deliver_request(const Connection& c, HGLOBAL record) {
  void* reply = heap_alloc_zeroed(kRecordSize);
  if (!reply) {
    os::GlobalFree(record);
    return nullptr;
  }
  read_some(c.pipe, reply, kRecordSize);  // a failed or short request still asks the window
  os::SetLastError(ERROR_SUCCESS);
  if (os::SendMessageTimeoutW(c.window, c.message, reinterpret_cast<WPARAM>(record),
                              reinterpret_cast<LPARAM>(reply), SMTO_NORMAL, kRequestTimeoutMs, nullptr)) {
    DWORD written = 0;
    os::WriteFile(c.pipe, reply, kRecordSize, &written, nullptr);
    os::FlushFileBuffers(c.pipe);  // the client has the reply before the disconnection
    heap_free(reply);
    return nullptr;
  }
  if (os::GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
    // No such window: nothing was delivered.
    os::GlobalFree(record);
    heap_free(reply);
    return nullptr;
  }
  // Timed out: the application may have the record block, and may still be
  // working in the reply buffer.
  return reply;
}

// Kind 8: a length word, then that many bytes in messages of any size, read
// straight into the block that the window gets.
void deliver_bulk(const Connection& c, HGLOBAL record) {
  unsigned char length_word[4] = {0, 0, 0, 0};
  read_some(c.pipe, length_word, 4);
  DWORD length = read_u32le(length_word);
  HGLOBAL bulk = length ? os::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length) : nullptr;
  auto* data = bulk ? static_cast<unsigned char*>(os::GlobalLock(bulk)) : nullptr;
  DWORD remaining = length;
  if (data) {
    unsigned char* at = data;
    while (remaining) {
      DWORD got = read_some(c.pipe, at, remaining < kBulkReadMax ? remaining : kBulkReadMax);
      if (!got) break;
      at += got;
      remaining -= got < remaining ? got : remaining;
    }
    os::GlobalUnlock(bulk);
  }
  if (data && !remaining) {
    os::SetLastError(ERROR_SUCCESS);
    os::SendMessageW(c.window, c.message, reinterpret_cast<WPARAM>(record), reinterpret_cast<LPARAM>(bulk));
    // Only a window that does not exist has surely not received the blocks.
    if (os::GetLastError() != ERROR_INVALID_WINDOW_HANDLE) return;
  }
  if (bulk) os::GlobalFree(bulk);
  os::GlobalFree(record);
}

}  // namespace

DWORD WINAPI handler_main(LPVOID param) {
  auto* ctx = static_cast<RelayListenerContext*>(param);
  const Connection c{ctx->instance, ctx->window, ctx->message};
  void* pending_reply = nullptr;

  auto* buffer = static_cast<unsigned char*>(heap_alloc_zeroed(kRecordSize));
  DWORD size = 0;
  // A message longer than a record fails the read and is dropped; one shorter
  // than the kind word carries no kind and is dropped too.
  if (buffer && (!os::ReadFile(c.pipe, buffer, kRecordSize, &size, nullptr) || size < 4)) size = 0;
  DWORD kind = size ? read_u32le(buffer) : 0;

  if (size && kind == kStopKind) {
    os::DisconnectNamedPipe(c.pipe);
    __atomic_store_n(&ctx->instance_closed, true, __ATOMIC_RELEASE);
    os::CloseHandle(c.pipe);
    heap_free(buffer);
    return 0;
  }
  bool delivers = size && kind >= 1 && kind <= 8;
  HGLOBAL record = delivers ? block_of(buffer, size) : nullptr;
  if (buffer) heap_free(buffer);
  if (record) {
    if (kind == 7)
      pending_reply = deliver_request(c, record);
    else if (kind == 8)
      deliver_bulk(c, record);
    else
      deliver_posted(c, record, kind);
  }
  os::DisconnectNamedPipe(c.pipe);
  if (pending_reply) release_when_drained(c.window, pending_reply);
  return 0;
}

}  // namespace prn::relay
