// The connection handler: one record per connection, turned into a window message.
#include "handle.h"
#include "relay/relay.h"

namespace prn::relay {
namespace {

struct Connection {
  const RelayListenerContext* ctx;
  HANDLE pipe;
  HWND window;
  UINT message;
  // A stopped relay delivers nothing more: tested before every delivery,
  // and the stop waits for the handler, so nothing comes after it returned.
  bool stopped() const { return !still_running(ctx); }
};

unique_heap heap_alloc_zeroed(SIZE_T bytes) {
  return unique_heap(os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
}

// A movable block holding exactly these bytes, or none.
unique_hglobal block_of(const void* bytes, DWORD size) {
  unique_hglobal block(os::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size));
  if (!block) return block;
  global_lock data(block.get());
  if (!data) return unique_hglobal();
  copy_bytes(data.get(), bytes, size);
  return block;
}

// Reads into the buffer; returns the bytes that arrived, whatever the result
// (a message longer than the buffer fails with ERROR_MORE_DATA but fills it).
DWORD read_some(HANDLE pipe, void* buffer, DWORD size) {
  DWORD got = 0;
  os::ReadFile(pipe, buffer, size, &got, nullptr);
  return got;
}

void post_record(const Connection& c, unique_hglobal record) {
  // A refused post never reaches the application, so the block is still ours.
  if (os::PostMessageW(c.window, c.message, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
}

void deliver_posted(const Connection& c, unique_hglobal record, const protocol::Kind& kind) {
  if (c.stopped()) return;
  post_record(c, static_cast<unique_hglobal&&>(record));
  if (!kind.sets_end_of_document_event) return;
  // Set after the post, so whoever wakes on it finds the message queued.
  unique_event event(os::OpenEventW(EVENT_ALL_ACCESS, TRUE, WSTR(PRNRELAY_END_OF_DOCUMENT_EVENT)));
  if (event) os::SetEvent(event.get());
}

// A request whose send no watch could follow (watched_send.cpp): its
// procedure may be writing into the reply buffer after the send returned
// (it timed out, or the procedure answered early with ReplyMessage), or may
// take the message only later, and nothing tells when it is done. Such a
// buffer is never freed; this list keeps it reachable, so that it is
// accounted for rather than lost. Push only, so a compare-and-exchange is
// all it needs.
struct ReplyBuffer {
  ReplyBuffer* next_kept;
  void* unused;  // the bytes start 16 bytes in, as aligned as the heap block
  unsigned char bytes[protocol::kReplySize];
};
constinit std::atomic<ReplyBuffer*> g_kept_replies{nullptr};

void keep(ReplyBuffer* reply) {
  ReplyBuffer* head = g_kept_replies.load(std::memory_order_relaxed);
  do reply->next_kept = head;
  while (!g_kept_replies.compare_exchange_weak(head, reply, std::memory_order_release, std::memory_order_relaxed));
}

// The last error of a cross-thread send is set by the send alone (the window
// procedure runs on the window's thread), so once it was cleared before the
// send, ERROR_INVALID_WINDOW_HANDLE says the window was gone before the
// message could reach it. Every other failure may come after the procedure
// took the blocks: under Wine a window thread that ends inside the procedure
// fails the send with 5 exactly as a window destroyed before it took the
// message does, and the application may have freed the blocks (and
// allocated them again) by then. Such blocks stay the application's.
bool never_delivered(DWORD send_error) { return send_error == ERROR_INVALID_WINDOW_HANDLE; }

// Kind 7: the request into the reply buffer, the window's answer back.
void deliver_request(const Connection& c, unique_hglobal record) {
  unique_heap held = heap_alloc_zeroed(sizeof(ReplyBuffer));
  auto* reply = static_cast<ReplyBuffer*>(held.get());
  if (!reply) return;
  read_some(c.pipe, reply->bytes, protocol::kReplySize);  // a failed or short request still asks the window
  if (c.stopped()) return;
  WatchedSend* watched = watch_send(c.window, c.message, record.get(), reply, reinterpret_cast<LPARAM>(reply->bytes));
  os::SetLastError(ERROR_SUCCESS);
  LRESULT answered = os::SendMessageTimeoutW(c.window, c.message, reinterpret_cast<WPARAM>(record.get()),
                                             reinterpret_cast<LPARAM>(reply->bytes), SMTO_NORMAL,
                                             protocol::kRequestTimeoutMs, nullptr);
  const DWORD error = os::GetLastError();
  if (answered) {
    DWORD written = 0;
    os::WriteFile(c.pipe, reply->bytes, protocol::kReplySize, &written, nullptr);
    os::FlushFileBuffers(c.pipe);  // the client has the reply before the disconnection
  }
  if (watched) {
    record.release();
    held.release();
    end_watched_send(watched, answered != 0, error);
  } else if (answered || !never_delivered(error)) {
    // Answered (the procedure may have replied early and run on), timed
    // out, or failed after the window may have taken it: the application
    // may have the record block, and its procedure may still write into
    // the reply.
    record.release();
    keep(static_cast<ReplyBuffer*>(held.release()));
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
void deliver_bulk(const Connection& c, unique_hglobal record) {
  unsigned char length_word[protocol::kBulkLengthSize] = {0, 0, 0, 0};
  read_some(c.pipe, length_word, protocol::kBulkLengthSize);
  DWORD length = read_u32le(length_word);
  unique_hglobal bulk(length ? os::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length) : nullptr);
  if (!bulk) return;
  DWORD remaining = length;
  {
    global_lock locked(bulk.get());
    if (!locked) return;
    auto* at = static_cast<unsigned char*>(locked.get());
    unsigned char* touched = at;  // pages before it are mapped
    while (remaining) {
      DWORD piece = remaining < protocol::kBulkReadMax ? remaining : protocol::kBulkReadMax;
      // Piece by piece, so that the pages are mapped while the client's
      // next piece is on its way rather than all before the first read
      // (the pipe's quota keeps the client from writing far ahead).
      if (at + piece > touched) {
        unsigned char* from = at > touched ? at : touched;
        touch_pages(from, static_cast<SIZE_T>(at + piece - from));
        touched = at + piece;
      }
      DWORD got = read_some(c.pipe, at, piece);
      if (!got) break;
      at += got;
      remaining -= got < remaining ? got : remaining;
    }
  }  // unlocked before the window sees it
  if (remaining || c.stopped()) return;
  os::SetLastError(ERROR_SUCCESS);
  os::SendMessageW(c.window, c.message, reinterpret_cast<WPARAM>(record.get()), reinterpret_cast<LPARAM>(bulk.get()));
  if (never_delivered(os::GetLastError())) return;
  // Both blocks are the application's now.
  record.release();
  bulk.release();
}

}  // namespace

long kept_replies() {
  long n = watched_replies();
  for (ReplyBuffer* r = g_kept_replies.load(std::memory_order_acquire); r; r = r->next_kept) n++;
  return n;
}

namespace {

void serve(RelayListenerContext* ctx) {
  const Connection c{ctx, ctx->instance, ctx->window, ctx->message};

  unique_heap held = heap_alloc_zeroed(protocol::kRecordSize);
  auto* buffer = static_cast<unsigned char*>(held.get());
  DWORD size = 0;
  // A message longer than a record fails the read and is dropped; one shorter
  // than the kind word carries no kind and is dropped too.
  if (buffer &&
      (!os::ReadFile(c.pipe, buffer, protocol::kRecordSize, &size, nullptr) || size < protocol::kKindSize))
    size = 0;
  const protocol::Kind* kind = size ? protocol::find_kind(read_u32le(buffer)) : nullptr;

  if (kind && kind->delivery == protocol::Delivery::stop) {
    os::DisconnectNamedPipe(c.pipe);
    __atomic_store_n(&ctx->instance_closed, true, __ATOMIC_RELEASE);
    os::CloseHandle(c.pipe);
    return;
  }
  unique_hglobal record = kind ? block_of(buffer, size) : unique_hglobal();
  held.reset();
  if (record) {
    switch (kind->delivery) {
      case protocol::Delivery::posted: deliver_posted(c, static_cast<unique_hglobal&&>(record), *kind); break;
      case protocol::Delivery::request: deliver_request(c, static_cast<unique_hglobal&&>(record)); break;
      case protocol::Delivery::bulk: deliver_bulk(c, static_cast<unique_hglobal&&>(record)); break;
      case protocol::Delivery::stop: break;
    }
  }
  os::DisconnectNamedPipe(c.pipe);
}

}  // namespace

// The library's reference, which the listener took for this thread, goes
// with the thread, after everything of the connection is released.
DWORD WINAPI handler_main(LPVOID param) {
  auto* ctx = static_cast<RelayListenerContext*>(param);
  HMODULE module = ctx->module;
  serve(ctx);
  os::FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace prn::relay
