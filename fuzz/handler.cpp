// The relay's connection handler on arbitrary first messages and
// follow-ups, through a real relay, pipe and window in this process.
//
// Each input is one connection: up to five messages of any size. The window
// records what it got and frees every block; after each connection a second
// one proves the handler done, and the window's queue is drained. Then the
// delivery must be exactly what the messages call for (or nothing), and no
// global block may be left.
//
// Two liberties keep runs short: a stop record (kind 1970) is turned into
// kind 1971, so the relay keeps running, and a bulk length is kept below
// 256 KiB.
#include "platform.h"
#include "prnrelay.h"
#include "prnrelay_client.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr UINT kMessage = WM_APP + 7;
constexpr UINT kMarker = WM_APP + 9;
constexpr DWORD kRecord = prn::protocol::kRecordSize;
constexpr DWORD kMaxBulk = 1u << 18;

struct Delivery {
  bool sent = false;
  Bytes record, request, bulk;
  LPARAM lparam = 0;
};

Bytes block_bytes(HGLOBAL block) {
  Bytes out;
  SIZE_T n = prn::os::GlobalSize(block);
  auto* p = static_cast<uint8_t*>(prn::os::GlobalLock(block));
  if (p) out.assign(p, p + n);
  if (p) prn::os::GlobalUnlock(block);
  return out;
}

DWORD u32(const Bytes& b, size_t at = 0) {
  DWORD v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) v |= DWORD(b[at + i]) << (8 * i);
  return v;
}

// The application: a message-only window on a thread with a message loop.
struct Window {
  HWND hwnd = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> got;
  unsigned markers = 0;
  std::thread thread;

  static LRESULT CALLBACK procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!self) return DefWindowProcW(w, m, wp, lp);
    if (m == kMessage) {
      Delivery d;
      d.sent = InSendMessage() != FALSE;
      d.lparam = lp;
      d.record = block_bytes(reinterpret_cast<HGLOBAL>(wp));
      if (u32(d.record) == PRNRELAY_KIND_REQUEST && lp) {
        auto* reply = reinterpret_cast<uint8_t*>(lp);
        d.request.assign(reply, reply + kRecord);
        for (int i = 0; i < 16; i++) reply[kRecord - 1 - i] ^= 0x77;  // the answer
      }
      if (u32(d.record) == PRNRELAY_KIND_BULK && lp) {
        d.bulk = block_bytes(reinterpret_cast<HGLOBAL>(lp));
        prn::os::GlobalFree(reinterpret_cast<HGLOBAL>(lp));
      }
      prn::os::GlobalFree(reinterpret_cast<HGLOBAL>(wp));
      std::lock_guard lock(self->mutex);
      self->got.push_back(std::move(d));
      return 0;
    }
    if (m == kMarker) {
      std::lock_guard lock(self->mutex);
      self->markers++;
      self->changed.notify_all();
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  }

  Window() {
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool done = false;
    thread = std::thread([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = procedure;
      wc.lpszClassName = WSTR("prn-fuzz-window");
      RegisterClassExW(&wc);
      HWND w = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      {
        std::lock_guard lock(ready_mutex);
        hwnd = w;
        done = true;
      }
      ready.notify_all();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    std::unique_lock lock(ready_mutex);
    ready.wait(lock, [&] { return done; });
    thread.detach();  // lives as long as the fuzzer
  }

  // Every message posted before this one has been handled.
  void drain() {
    std::unique_lock lock(mutex);
    unsigned want = markers + 1;
    PostMessageW(hwnd, kMarker, 0, 0);
    changed.wait(lock, [&] { return markers >= want; });
  }
};

Window* g_window = nullptr;
std::basic_string<WCHAR> g_pipe;

[[noreturn]] void fail(const char* what) {
  std::printf("relay delivery wrong: %s\n", what);
  std::abort();
}

prnrelay_pipe connect() {
  for (;;) {
    prnrelay_pipe pipe = nullptr;
    DWORD error = prnrelay_open(g_pipe.c_str(), 1000, &pipe);
    if (!error) return pipe;
    if (error == ERROR_FILE_NOT_FOUND) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the messages of one connection must deliver.
struct Expected {
  bool any = false;
  bool sent = false;
  Bytes record, request, bulk;
};

Expected expect_for(const std::vector<Bytes>& m) {
  Expected e;
  if (m.empty() || m[0].size() < 4 || m[0].size() > kRecord) return e;
  const prn::protocol::Kind* kind = prn::protocol::find_kind(u32(m[0]));
  if (!kind || kind->delivery == prn::protocol::Delivery::stop) return e;
  e.record = m[0];
  if (kind->delivery == prn::protocol::Delivery::posted) {
    e.any = true;
    return e;
  }
  if (kind->delivery == prn::protocol::Delivery::request) {
    e.any = e.sent = true;
    e.request.assign(kRecord, 0);
    if (m.size() > 1)
      for (size_t i = 0; i < m[1].size() && i < kRecord; i++) e.request[i] = m[1][i];
    return e;
  }
  // Kind 8: a length word read as four bytes of the byte stream that
  // follows, then that many bytes of it in reads of any size; an empty
  // message ends the transfer.
  if (m.size() < 2 || m[1].empty()) return e;
  DWORD length = u32(m[1]);
  Bytes stream;
  bool cut = false;
  if (m[1].size() > 4) stream.assign(m[1].begin() + 4, m[1].end());
  for (size_t i = 2; i < m.size() && stream.size() < length; i++) {
    if (m[i].empty()) {
      cut = true;
      break;
    }
    stream.insert(stream.end(), m[i].begin(), m[i].end());
  }
  if (!length || cut || stream.size() < length) return e;
  e.any = e.sent = true;
  e.bulk.assign(stream.begin(), stream.begin() + length);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/prn-fuzz-relay-XXXXXX";
  if (char* dir = ::mkdtemp(pattern)) ::setenv("PRNRELAY_RUNTIME_DIR", dir, 1);
  g_window = new Window;
  std::string name = "\\\\.\\pipe\\prn-fuzz-" + std::to_string(::getpid());
  for (char c : name) g_pipe.push_back(static_cast<WCHAR>(c));
  if (WaitForPrnPipe(g_pipe.c_str(), g_window->hwnd, kMessage) != 1) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Bytes> messages;
  for (int n = in.ConsumeIntegralInRange(1, 5); n > 0 && in.remaining_bytes(); n--) {
    size_t length = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 7000 : 16);
    messages.push_back(in.ConsumeBytes<uint8_t>(length));
  }
  if (messages.empty()) return 0;
  if (u32(messages[0]) == PRNRELAY_KIND_STOP && messages[0].size() >= 4) messages[0][0]++;  // the kind after it
  if (u32(messages[0]) == PRNRELAY_KIND_BULK && messages.size() > 1 && messages[1].size() >= 4) {
    DWORD length = u32(messages[1]) % kMaxBulk;
    for (int i = 0; i < 4; i++) messages[1][i] = static_cast<uint8_t>(length >> (8 * i));
  }
  size_t seen;
  {
    std::lock_guard lock(g_window->mutex);
    seen = g_window->got.size();
  }

  // A kind 7 handler reads one request and then waits for the client to
  // take the reply: more messages would wait for it forever.
  const bool request = messages[0].size() >= 4 && messages[0].size() <= kRecord && u32(messages[0]) == PRNRELAY_KIND_REQUEST;
  if (request && messages.size() > 2) messages.resize(2);
  const Expected want = expect_for(messages);
  prnrelay_pipe pipe = connect();
  for (const Bytes& m : messages)
    if (prnrelay_write_message(pipe, m.data(), static_cast<uint32_t>(m.size()))) break;
  if (request && messages.size() == 2) {
    Bytes reply(kRecord + 1);
    DWORD got = 0;
    ReadFile(pipe, reply.data(), kRecord + 1, &got, nullptr);
    Bytes answer = want.request;
    for (int i = 0; i < 16; i++) answer[kRecord - 1 - i] ^= 0x77;
    reply.resize(got);
    if (reply != answer) fail("the kind 7 reply is the window's answer");
  }
  prnrelay_close(pipe);

  // The listener takes the next client only once this handler is done.
  prnrelay_pipe sync = connect();
  const uint8_t nothing[4] = {0, 0, 0, 0};
  prnrelay_write_message(sync, nothing, 4);
  prnrelay_close(sync);
  g_window->drain();

  std::vector<Delivery> got;
  {
    std::lock_guard lock(g_window->mutex);
    got.assign(g_window->got.begin() + seen, g_window->got.end());
    g_window->got.clear();
  }
  if (got.size() != (want.any ? 1u : 0u)) fail("one delivery or none");
  if (want.any) {
    const Delivery& d = got[0];
    if (d.sent != want.sent) fail("posted or sent by kind");
    if (d.record != want.record) fail("the record block holds the record");
    const DWORD kind = u32(want.record);
    if (kind == PRNRELAY_KIND_REQUEST && d.request != want.request) fail("the request buffer holds the follow-up");
    if (kind == PRNRELAY_KIND_BULK && d.bulk != want.bulk) fail("the bulk block holds exactly the data");
    if (kind <= PRNRELAY_KIND_POSTED_LAST && d.lparam != 0) fail("lParam 0 for posted kinds");
  }
  // Nothing of this connection is left but what the window freed.
  for (int i = 0; prn::os::seam::open(prn::os::Resource::global_block) != 0; i++) {
    if (i == 2000) fail("a global block was left behind");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
