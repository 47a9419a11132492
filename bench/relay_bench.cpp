// The relay end to end, a driver-side client process writing records to an
// application window, against the floors the protocol imposes, each written
// straight against the platform layer; and the platform operations that the
// native layer and Wine are compared on.
#include "support.h"

#include "prnrelay.h"
#include "prnrelay_client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace prn::bench {
namespace {

// ---- The driver side ------------------------------------------------------------
// client <pipe> <kind> <threads> <bulk bytes> <mode>
//   mode "connect": one connection per record, as the driver side does, with
//     the client library;
//   mode "exchange": one connection, records and requests back to back (the
//     floors, written straight against the pipe).
struct ClientJob {
  wstring pipe;
  uint32_t kind;
  uint64_t bulk;
  bool per_record;
};

// One record and its follow-ups, then the wait until the relay lets go.
bool send_one(prnrelay_pipe pipe, const ClientJob& job, const std::vector<unsigned char>& rec,
              const std::vector<unsigned char>& bulk, std::vector<unsigned char>& reply) {
  const unsigned char* payload = rec.data() + protocol::kKindSize;
  const auto payload_size = static_cast<uint32_t>(rec.size() - protocol::kKindSize);
  uint32_t e = 0;
  if (job.kind == PRNRELAY_KIND_REQUEST) {
    e = prnrelay_send_request(pipe, payload, payload_size, rec.data(), static_cast<uint32_t>(rec.size()),
                              reply.data());
  } else if (job.kind == PRNRELAY_KIND_BULK) {
    e = prnrelay_send_bulk(pipe, payload, payload_size, bulk.data(), static_cast<uint32_t>(bulk.size()),
                           protocol::kBulkReadMax, nullptr, nullptr);
  } else {
    e = prnrelay_send_record(pipe, job.kind, payload, payload_size);
  }
  return !e && !prnrelay_wait_released(pipe);
}

bool write_all(HANDLE h, const void* data, DWORD n) {
  DWORD done = 0;
  return WriteFile(h, data, n, &done, nullptr) && done == n;
}

// The floors' exchange on a connection that stays open: requests and their
// replies, or bulk data alone.
bool exchange(HANDLE h, const ClientJob& job, const std::vector<unsigned char>& rec,
              const std::vector<unsigned char>& bulk, std::vector<unsigned char>& reply) {
  if (job.kind == PRNRELAY_KIND_REQUEST) {
    if (!write_all(h, rec.data(), static_cast<DWORD>(rec.size()))) return false;  // the record
    if (!write_all(h, rec.data(), static_cast<DWORD>(rec.size()))) return false;  // the request
    DWORD got = 0;
    return ReadFile(h, reply.data(), protocol::kReplySize, &got, nullptr) && got > 0;
  }
  for (uint64_t at = 0; at < bulk.size(); at += protocol::kBulkReadMax) {
    DWORD n = static_cast<DWORD>(std::min<uint64_t>(protocol::kBulkReadMax, bulk.size() - at));
    if (!write_all(h, bulk.data() + at, n)) return false;
  }
  return true;
}

void client_loop(const ClientJob& job) {
  std::vector<unsigned char> rec = record(job.kind, record_bytes(job.kind));
  std::vector<unsigned char> bulk(job.bulk, 0xB7), reply(protocol::kReplySize);
  if (job.per_record) {
    for (;;) {
      HANDLE h = connect_client(job.pipe, 60000);
      if (h == INVALID_HANDLE_VALUE) return;
      send_one(h, job, rec, bulk, reply);
      prnrelay_close(h);
    }
  }
  HANDLE h = connect_client(job.pipe, 60000);
  if (h == INVALID_HANDLE_VALUE) return;
  while (exchange(h, job, rec, bulk, reply)) {
  }
  prnrelay_close(h);
}

PRN_PEER(client) {
  if (argc < 5) return 2;
  ClientJob job{W(argv[0]), static_cast<uint32_t>(std::stoul(argv[1])), std::stoull(argv[3]),
                std::string(argv[4]) == "connect"};
  int threads = std::stoi(argv[2]);
  std::vector<std::thread> all;
  for (int i = 0; i < threads; i++) all.emplace_back([&job] { client_loop(job); });
  for (auto& t : all) t.join();
  return 0;
}

process::Child start_clients(const wstring& pipe, uint32_t kind, int threads, uint64_t bulk, const char* mode) {
  return peer::start("client", {narrow(pipe), std::to_string(kind), std::to_string(threads), std::to_string(bulk), mode});
}

// ---- The application side ----------------------------------------------------------
void take_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Runs work on another thread while this one keeps taking messages, so that
// a handler still sending to the window is not left waiting.
template <class Fn>
void while_taking_messages(Fn work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) {
    take_messages();
    Sleep(1);
  }
  worker.join();
  take_messages();
}

void stop_relay(const wstring& pipe) {
  while_taking_messages([&] { EndWaitPrnPipe(pipe.c_str()); });
}

// One delivery per iteration, as the application's window takes them.
void take_deliveries(benchmark::State& state, Inbox& inbox, uint64_t expect_bytes) {
  auto next = [&inbox](DWORD timeout_ms, uint64_t* bytes) {
    Delivery d;
    if (!inbox.next(&d, timeout_ms)) return false;
    *bytes = d.bytes;
    return true;
  };
  prn::bench::take_deliveries(state, next, expect_bytes);
}

// kind, client threads, bulk bytes
void run_relay(benchmark::State& state, uint32_t kind, int clients, uint64_t bulk) {
  Inbox inbox;
  if (!inbox.window()) return state.SkipWithError("no window");
  wstring pipe = unique_pipe_name("relay");
  if (!WaitForPrnPipe(pipe.c_str(), inbox.window(), Inbox::kMessage)) return state.SkipWithError("no relay");
  {
    process::Child peer = start_clients(pipe, kind, clients, bulk, "connect");
    if (!peer.valid()) {
      stop_relay(pipe);
      return state.SkipWithError("no client process");
    }
    take_deliveries(state, inbox, kind == PRNRELAY_KIND_BULK ? kBulkRecordBytes + bulk : 0);
  }  // the client process ends here
  stop_relay(pipe);
  if (bulk) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bulk));
}

void BM_RelayPost(benchmark::State& state) {
  run_relay(state, PRNRELAY_KIND_POSTED_FIRST, static_cast<int>(state.range(0)), 0);
}
void BM_RelayRequest(benchmark::State& state) { run_relay(state, PRNRELAY_KIND_REQUEST, 1, 0); }
void BM_RelayBulk(benchmark::State& state) {
  run_relay(state, PRNRELAY_KIND_BULK, 1, static_cast<uint64_t>(state.range(0)) << 20);
}

// ---- Floors -------------------------------------------------------------------------
HANDLE create_instance(const wstring& pipe) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, protocol::kRecordSize, protocol::kRecordSize, 10000, &sa);
}

bool accept(HANDLE instance) {
  if (ConnectNamedPipe(instance, nullptr)) return true;
  DWORD e = GetLastError();
  return e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA;
}

// The protocol's own cost per record: accept, one thread that reads the
// record and delivers it, wait for it, disconnect. Kind 1: the record is
// read and one message posted. Kind 7: the request is read as well, sent to
// the window, the reply written back and flushed. Kind 8: the length word,
// then a fresh zero-filled block of L bytes filled in 1 MiB reads, sent to
// the window with the record's own block (the window frees both).
struct RawServer {
  HWND window;
  wstring pipe;
  uint32_t kind;
  std::atomic<bool> stop{false};
  HANDLE instance = INVALID_HANDLE_VALUE;

  static bool read_bulk(HANDLE instance, unsigned char* at, uint32_t length) {
    for (uint32_t remaining = length; remaining;) {
      DWORD n = 0;
      ReadFile(instance, at, std::min<DWORD>(remaining, protocol::kBulkReadMax), &n, nullptr);
      if (n == 0) return false;
      at += n;
      remaining -= std::min<DWORD>(remaining, n);
    }
    return true;
  }

  static HGLOBAL copy_to_block(const unsigned char* data, DWORD n) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, n);
    void* p = block ? GlobalLock(block) : nullptr;
    if (!p) {
      if (block) GlobalFree(block);
      return nullptr;
    }
    std::memcpy(p, data, n);
    GlobalUnlock(block);
    return block;
  }

  static void deliver_bulk(RawServer* self, const unsigned char* record, DWORD record_bytes) {
    uint32_t length = 0;
    DWORD n = 0;
    ReadFile(self->instance, &length, protocol::kBulkLengthSize, &n, nullptr);
    HGLOBAL bulk = length ? GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length) : nullptr;
    auto* p = bulk ? static_cast<unsigned char*>(GlobalLock(bulk)) : nullptr;
    bool whole = p && read_bulk(self->instance, p, length);
    if (p) GlobalUnlock(bulk);
    HGLOBAL block = whole ? copy_to_block(record, record_bytes) : nullptr;
    if (block) {
      SendMessageW(self->window, Inbox::kMessage, reinterpret_cast<WPARAM>(block), reinterpret_cast<LPARAM>(bulk));
    } else if (bulk) {
      GlobalFree(bulk);
    }
  }

  static DWORD WINAPI handler(LPVOID p) {
    auto* self = static_cast<RawServer*>(p);
    std::vector<unsigned char> buf(protocol::kRecordSize);
    DWORD n = 0;
    if (!ReadFile(self->instance, buf.data(), protocol::kRecordSize, &n, nullptr)) return 0;
    if (self->kind == PRNRELAY_KIND_POSTED_FIRST) {
      PostMessageW(self->window, Inbox::kMessage, 0, 0);
      return 0;
    }
    if (self->kind == PRNRELAY_KIND_BULK) {
      deliver_bulk(self, buf.data(), n);
      return 0;
    }
    std::vector<unsigned char> reply(protocol::kReplySize, 0);
    ReadFile(self->instance, reply.data(), protocol::kReplySize, &n, nullptr);
    SendMessageW(self->window, Inbox::kMessage, 0, reinterpret_cast<LPARAM>(reply.data()));
    DWORD w = 0;
    WriteFile(self->instance, reply.data(), protocol::kReplySize, &w, nullptr);
    FlushFileBuffers(self->instance);
    return 0;
  }

  void run() {
    instance = create_instance(pipe);
    if (instance == INVALID_HANDLE_VALUE) return;
    while (!stop) {
      if (!accept(instance)) break;
      HANDLE t = CreateThread(nullptr, 0, handler, this, 0, nullptr);
      if (t) {
        WaitForSingleObject(t, 5000);
        CloseHandle(t);
      }
      DisconnectNamedPipe(instance);
    }
    CloseHandle(instance);
  }
};

void run_raw_server(benchmark::State& state, uint32_t kind, uint64_t bulk = 0) {
  Inbox inbox;
  if (!inbox.window()) return state.SkipWithError("no window");
  RawServer server{inbox.window(), unique_pipe_name("floor"), kind};
  std::thread thread([&] { server.run(); });
  {
    process::Child peer = start_clients(server.pipe, kind, 1, bulk, "connect");
    if (peer.valid()) take_deliveries(state, inbox, kind == PRNRELAY_KIND_BULK ? kBulkRecordBytes + bulk : 0);
    else state.SkipWithError("no client process");
  }
  server.stop = true;
  // Wake the server's accept, and take any delivery still on its way.
  while_taking_messages([&] {
    HANDLE h = connect_client(server.pipe, 10000);
    if (h != INVALID_HANDLE_VALUE) prnrelay_close(h);
  });
  thread.join();
  if (bulk) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bulk));
}

void BM_Floor_RelayPost(benchmark::State& state) { run_raw_server(state, PRNRELAY_KIND_POSTED_FIRST); }
void BM_Floor_RelayRequestCycle(benchmark::State& state) { run_raw_server(state, PRNRELAY_KIND_REQUEST); }
void BM_Floor_RelayBulkCycle(benchmark::State& state) {
  run_raw_server(state, PRNRELAY_KIND_BULK, static_cast<uint64_t>(state.range(0)) << 20);
}

// Kind 7's floor: the exchange itself on one open pipe, and one send from
// the pipe's thread to the window's.
void BM_Floor_RelayRequest(benchmark::State& state) {
  Inbox inbox;
  if (!inbox.window()) return state.SkipWithError("no window");
  wstring pipe = unique_pipe_name("exchange");
  HANDLE instance = create_instance(pipe);
  if (instance == INVALID_HANDLE_VALUE) return state.SkipWithError("no pipe");
  HWND window = inbox.window();
  std::thread server([&] {
    if (!accept(instance)) return;
    std::vector<unsigned char> buf(protocol::kRecordSize), reply(protocol::kReplySize);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(instance, buf.data(), protocol::kRecordSize, &n, nullptr)) return;
      if (!ReadFile(instance, reply.data(), protocol::kReplySize, &n, nullptr)) return;
      SendMessageW(window, Inbox::kMessage, 0, reinterpret_cast<LPARAM>(reply.data()));
      if (!WriteFile(instance, reply.data(), protocol::kReplySize, &n, nullptr)) return;
    }
  });
  {
    process::Child peer = start_clients(pipe, PRNRELAY_KIND_REQUEST, 1, 0, "exchange");
    if (peer.valid()) take_deliveries(state, inbox, 0);
    else state.SkipWithError("no client process");
    peer.kill();
    // The server's pending send or read ends with the client.
    while_taking_messages([] { Sleep(200); });
  }
  DisconnectNamedPipe(instance);
  server.join();
  CloseHandle(instance);
}

// Kind 8's floor: the same bytes through a pipe into one buffer, 1 MiB reads.
// The buffer is a global block, as the relay's are, kept for the whole run:
// natively in huge pages like the relay's, where a heap buffer of 4 KiB
// pages would make the floor slower than what it is the floor of.
void BM_Floor_RelayBulk(benchmark::State& state) {
  uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  wstring pipe = unique_pipe_name("bulk");
  HANDLE instance = create_instance(pipe);
  if (instance == INVALID_HANDLE_VALUE) return state.SkipWithError("no pipe");
  process::Child peer = start_clients(pipe, PRNRELAY_KIND_BULK, 1, bytes, "exchange");
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(bytes));
  auto* buffer = block ? static_cast<unsigned char*>(GlobalLock(block)) : nullptr;
  auto fill = [&] {
    for (uint64_t at = 0; at < bytes;) {
      DWORD n = 0;
      DWORD ask = static_cast<DWORD>(std::min<uint64_t>(protocol::kBulkReadMax, bytes - at));
      if (!ReadFile(instance, buffer + at, ask, &n, nullptr) && GetLastError() != ERROR_MORE_DATA) return false;
      if (n == 0) return false;
      at += n;
    }
    return true;
  };
  auto run = [&] {
    if (!buffer || !peer.valid() || !accept(instance) || !fill()) return state.SkipWithError("no transfer");
    for (auto _ : state)
      if (!fill()) return state.SkipWithError("transfer cut short");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  };
  run();
  peer.kill();
  DisconnectNamedPipe(instance);
  CloseHandle(instance);
  if (buffer) GlobalUnlock(block);
  if (block) GlobalFree(block);
}

BENCHMARK(BM_RelayPost)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Floor_RelayPost)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RelayRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Floor_RelayRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Floor_RelayRequestCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RelayBulk)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_RelayBulk)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_RelayBulkCycle)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Platform operations, native against Wine ------------------------------------------
// Connect, write 100 bytes, server read, disconnect; the client on a thread.
void BM_Os_PipeCycle(benchmark::State& state) {
  wstring pipe = unique_pipe_name("cycle");
  HANDLE instance = create_instance(pipe);
  if (instance == INVALID_HANDLE_VALUE) return state.SkipWithError("no pipe");
  std::atomic<bool> stop{false};
  // Ends once the instance is gone: no connection is left half made.
  std::thread client([&] {
    unsigned char msg[100] = {1};
    while (!stop) {
      HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_PIPE_BUSY) return;
        WaitNamedPipeW(pipe.c_str(), 100);
        continue;
      }
      write_all(h, msg, sizeof msg);
      CloseHandle(h);
    }
  });
  unsigned char buf[protocol::kRecordSize];
  bool ok = true;
  for (auto _ : state) {
    DWORD n = 0;
    ok &= accept(instance);
    ok &= ReadFile(instance, buf, sizeof buf, &n, nullptr) && n == 100;
    DisconnectNamedPipe(instance);
  }
  stop = true;
  DisconnectNamedPipe(instance);
  CloseHandle(instance);
  client.join();
  if (!ok) state.SkipWithError("a cycle failed");
}

void BM_Os_ThreadCreateWait(benchmark::State& state) {
  auto nothing = [](LPVOID) -> DWORD { return 0; };
  for (auto _ : state) {
    HANDLE t = CreateThread(nullptr, 0, nothing, nullptr, 0, nullptr);
    if (!t) return state.SkipWithError("CreateThread failed");
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}

// A window on a thread of its own; its procedure sets the event in wParam.
class WindowThread {
 public:
  WindowThread() {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] {
      Inbox inbox;
      window_ = inbox.window();
      thread_id_ = GetCurrentThreadId();
      SetEvent(ready_);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == Inbox::kMessage + 1) {
          SetEvent(reinterpret_cast<HANDLE>(msg.wParam));
          continue;
        }
        DispatchMessageW(&msg);
      }
    });
    WaitForSingleObject(ready_, 10000);
  }
  ~WindowThread() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
  }
  HWND window() const { return window_; }

 private:
  HANDLE ready_;
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
};

// A post to a window on another thread, until that thread has taken it.
void BM_Os_PostMessage(benchmark::State& state) {
  WindowThread other;
  if (!other.window()) return state.SkipWithError("no window");
  HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    if (!PostMessageW(other.window(), Inbox::kMessage + 1, reinterpret_cast<WPARAM>(taken), 0))
      return state.SkipWithError("PostMessageW failed");
    WaitForSingleObject(taken, 10000);
  }
  CloseHandle(taken);
}

// SendMessageW to a window on another thread.
void BM_Os_SendMessage(benchmark::State& state) {
  WindowThread other;
  if (!other.window()) return state.SkipWithError("no window");
  for (auto _ : state) SendMessageW(other.window(), WM_USER, 0, 0);
}

BENCHMARK(BM_Os_PipeCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Os_ThreadCreateWait)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Os_PostMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Os_SendMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Footprint of an idle relay -------------------------------------------------------
void BM_Footprint_IdleRelay(benchmark::State& state) {
  Inbox inbox;
  wstring pipe = unique_pipe_name("idle");
  for (auto _ : state) {
    const int threads_before = process::thread_count();
    const long long memory_before = process::resident_bytes();
    if (!WaitForPrnPipe(pipe.c_str(), inbox.window(), Inbox::kMessage)) return state.SkipWithError("no relay");
    Sleep(500);  // the listener has created its pipe and waits for a client
    const int threads = process::thread_count() - threads_before;
    // Signed: the working set may shrink meanwhile.
    const long long memory = process::resident_bytes() - memory_before;
    const uint64_t cpu_before = process::cpu_ns();
    Sleep(10000);
    const uint64_t cpu = process::cpu_ns() - cpu_before;
    stop_relay(pipe);
    state.counters["threads_added"] = threads;
    state.counters["memory_kib"] = static_cast<double>(memory) / 1024.0;
    state.counters["idle_cpu_ms"] = static_cast<double>(cpu) / 1e6;
  }
}
BENCHMARK(BM_Footprint_IdleRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace prn::bench
