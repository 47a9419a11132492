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

// A request the window did not answer in time: its procedure may be writing
// into the reply buffer now, or may take the message only later (a nested
// message loop, a send of its own), and Windows never tells when it is done.
// Such a buffer is never freed; this list keeps it reachable, so that it is
// accounted for rather than lost. Push only, so a compare-and-exchange is all
// it needs.
struct ReplyBuffer {
  ReplyBuffer* next_kept;
  void* unused;  // the bytes start 16 bytes in, as aligned as the heap block
  unsigned char bytes[kRecordSize];
};
constinit std::atomic<ReplyBuffer*> g_kept_replies{nullptr};

void keep(ReplyBuffer* reply) {
  ReplyBuffer* head = g_kept_replies.load(std::memory_order_relaxed);
  do reply->next_kept = head;
  while (!g_kept_replies.compare_exchange_weak(head, reply, std::memory_order_release, std::memory_order_relaxed));
}

// The last error of a cross-thread send is set by the send alone (the window
// procedure runs on the window's thread), so once it was cleared before the
// send: nothing means the window took the message, ERROR_TIMEOUT that it may
// still take it, and anything else (a window that is gone: 1400, or 5 under
// Wine when it went while the send waited) that nothing was delivered.
bool never_delivered(DWORD send_error) { return send_error != ERROR_SUCCESS && send_error != ERROR_TIMEOUT; }

// Kind 7: the request into the reply buffer, the window's answer back.
void deliver_request(const Connection& c, HGLOBAL record) {
  auto* reply = static_cast<ReplyBuffer*>(heap_alloc_zeroed(sizeof(ReplyBuffer)));
  if (!reply) {
    os::GlobalFree(record);
    return;
  }
  read_some(c.pipe, reply->bytes, kRecordSize);  // a failed or short request still asks the window
  os::SetLastError(ERROR_SUCCESS);
  LRESULT answered = os::SendMessageTimeoutW(c.window, c.message, reinterpret_cast<WPARAM>(record),
                                             reinterpret_cast<LPARAM>(reply->bytes), SMTO_NORMAL,
                                             kRequestTimeoutMs, nullptr);
  if (answered) {
    DWORD written = 0;
    os::WriteFile(c.pipe, reply->bytes, kRecordSize, &written, nullptr);
    os::FlushFileBuffers(c.pipe);  // the client has the reply before the disconnection
    heap_free(reply);
  } else if (never_delivered(os::GetLastError())) {
    os::GlobalFree(record);
    heap_free(reply);
  } else {
    // Timed out (or failed without saying why): the application may have the
    // record block, and its procedure may still write into the reply.
    keep(reply);
  }
}

// A fresh block's pages are mapped on first touch. Filled by the pipe's reads
// they fault twice under Wine (a read fault, then a copy-on-write fault); one
// write per page first maps each page once. The block is zeroed already, so
// the zero written changes nothing.
void touch_pages(unsigned char* data, SIZE_T length) {
  constexpr SIZE_T kPageSize = 4096;
  for (SIZE_T at = 0; at < length; at += kPageSize) static_cast<volatile unsigned char*>(data)[at] = 0;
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
    touch_pages(data, length);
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
    if (!never_delivered(os::GetLastError())) return;  // both blocks are the application's now
  }
  if (bulk) os::GlobalFree(bulk);
  os::GlobalFree(record);
}

}  // namespace

long kept_replies() {
  long n = 0;
  for (ReplyBuffer* r = g_kept_replies.load(std::memory_order_acquire); r; r = r->next_kept) n++;
  return n;
}

DWORD WINAPI handler_main(LPVOID param) {
  auto* ctx = static_cast<RelayListenerContext*>(param);
  const Connection c{ctx->instance, ctx->window, ctx->message};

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
      deliver_request(c, record);
    else if (kind == 8)
      deliver_bulk(c, record);
    else
      deliver_posted(c, record, kind);
  }
  os::DisconnectNamedPipe(c.pipe);
  return 0;
}

}  // namespace prn::relay
