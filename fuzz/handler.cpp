// The relay's connection handler on arbitrary first messages and
// follow-ups, through a real relay, pipe and window in this process.
//
// Each input is one connection: up to five messages of any size. The window
// (support/harness/app_window.h) keeps what it got and frees every block;
// after each connection a second one proves the handler done, and the
// window's queue is drained. Then the
// delivery must be exactly what the messages call for (or nothing), and no
// global block may be left.
//
// Two liberties keep runs short: a stop record (kind 1970) is turned into
// kind 1971, so the relay keeps running, and a bulk length is kept below
// 256 KiB.
#include "platform.h"
#include "prnrelay.h"
#include "support/harness/app_window.h"
#include "support/harness/driver.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using prn::test::Bytes;
using prn::test::Delivery;
using prn::test::u32_at;
constexpr DWORD kRecord = prn::protocol::kRecordSize;
constexpr DWORD kMaxBulk = 1u << 18;

// The application: lives as long as the fuzzer.
prn::test::AppWindow* g_window = nullptr;
std::basic_string<WCHAR> g_pipe;

[[noreturn]] void fail(const char* what) {
  std::printf("relay delivery wrong: %s\n", what);
  std::abort();
}

prn::test::client_pipe connect() {
  prn::test::client_pipe pipe = prn::test::connect_client(g_pipe, std::chrono::minutes(2));
  if (!pipe) fail("the relay takes the next client");
  return pipe;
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
  const prn::protocol::Kind* kind = prn::protocol::find_kind(u32_at(m[0]));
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
  DWORD length = u32_at(m[1]);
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

namespace {
std::string g_runtime_dir;

// libFuzzer ends the process with exit(): stop the relay, then take its
// pipe's socket and lock file away with the directory.
void leave_nothing_behind() {
  if (!g_pipe.empty()) EndWaitPrnPipe(g_pipe.c_str());
  std::error_code ignored;
  if (!g_runtime_dir.empty()) std::filesystem::remove_all(g_runtime_dir, ignored);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/prn-fuzz-relay-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  g_runtime_dir = pattern;
  ::setenv("PRNRELAY_RUNTIME_DIR", g_runtime_dir.c_str(), 1);
  std::atexit(leave_nothing_behind);
  g_window = new prn::test::AppWindow;
  // The answer: the reply buffer's last 16 bytes flipped.
  g_window->respond_with([](const Bytes&, uint8_t* reply) {
    for (int i = 0; i < 16; i++) reply[kRecord - 1 - i] ^= 0x77;
  });
  std::string name = "\\\\.\\pipe\\prn-fuzz-" + std::to_string(::getpid());
  for (char c : name) g_pipe.push_back(static_cast<WCHAR>(c));
  if (!g_window->hwnd() || WaitForPrnPipe(g_pipe.c_str(), g_window->hwnd(), g_window->kMessage) != 1) std::abort();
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
  if (u32_at(messages[0]) == PRNRELAY_KIND_STOP && messages[0].size() >= 4) messages[0][0]++;  // the kind after it
  if (u32_at(messages[0]) == PRNRELAY_KIND_BULK && messages.size() > 1 && messages[1].size() >= 4) {
    DWORD length = u32_at(messages[1]) % kMaxBulk;
    for (int i = 0; i < 4; i++) messages[1][i] = static_cast<uint8_t>(length >> (8 * i));
  }

  // A kind 7 handler reads one request and then waits for the client to
  // take the reply: more messages would wait for it forever.
  const bool request = messages[0].size() >= 4 && messages[0].size() <= kRecord && u32_at(messages[0]) == PRNRELAY_KIND_REQUEST;
  if (request && messages.size() > 2) messages.resize(2);
  const Expected want = expect_for(messages);
  {
    prn::test::client_pipe pipe = connect();
    for (const Bytes& m : messages)
      if (!prn::test::write_message(pipe.get(), m)) break;
    if (request && messages.size() == 2) {
      Bytes answer = want.request;
      for (int i = 0; i < 16; i++) answer[kRecord - 1 - i] ^= 0x77;
      if (prn::test::read_message(pipe.get()).bytes != answer) fail("the kind 7 reply is the window's answer");
    }
  }

  // The listener takes the next client only once this handler is done.
  prn::test::send_messages(g_pipe, {Bytes(4, 0)});
  if (!g_window->drain()) fail("the window's queue drains");

  const std::vector<Delivery> got = g_window->take();
  if (got.size() != (want.any ? 1u : 0u)) fail("one delivery or none");
  if (want.any) {
    const Delivery& d = got[0];
    if (d.sent != want.sent) fail("posted or sent by kind");
    if (d.record != want.record) fail("the record block holds the record");
    const DWORD kind = u32_at(want.record);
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
