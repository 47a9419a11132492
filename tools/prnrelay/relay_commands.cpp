// listen, send and stop: both ends of the relay's pipe from the command line.
// The application side is the relay itself; the driver side is the client
// library, so the tool writes what any driver writes.
#include "prnrelay.h"
#include "prnrelay_client.h"
#include "relay/protocol.h"
#include "tool.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace prn::tool {
namespace {

using protocol::kPayloadMax;
using protocol::kReplySize;
constexpr UINT kDelivery = WM_APP + 1;  // the relay's message
constexpr UINT kStopRelay = WM_APP + 2;  // Ctrl-C, --count reached: stop the relay
constexpr UINT kRelayEnded = WM_APP + 3;  // the relay is stopped or gone: leave the loop
constexpr size_t kProgressFrom = 4u << 20;
constexpr DWORD kDefaultTimeoutMs = 10000;

// Every kind from the first posted one to bulk is delivered, then the stop kind.
constexpr bool kinds_are_a_range() {
  constexpr size_t count = std::size(protocol::kKinds);
  if (count != PRNRELAY_KIND_BULK - PRNRELAY_KIND_POSTED_FIRST + 2) return false;
  for (size_t i = 0; i + 1 < count; ++i)
    if (protocol::kKinds[i].number != PRNRELAY_KIND_POSTED_FIRST + i) return false;
  return protocol::kKinds[count - 1].number == PRNRELAY_KIND_STOP;
}
static_assert(kinds_are_a_range(), "the help texts name the kinds as a range and the stop kind");

std::string n(long long v) { return std::to_string(v); }

// "1-8", the kinds the relay delivers.
std::string delivered_kinds() { return n(PRNRELAY_KIND_POSTED_FIRST) + "-" + n(PRNRELAY_KIND_BULK); }

// What the relay copies of a name, and what the system makes a pipe of.
std::string name_limits() {
  return "the relay copies at most " + n(PRNRELAY_PIPE_NAME_MAX) +
         " characters; the system creates pipes of at most " + n(PRNRELAY_PIPE_NAME_SYSTEM_MAX) +
         " characters after " PRNRELAY_PIPE_PREFIX;
}

// A bare name is taken as a name below \\.\pipe\.
wstring pipe_path(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return widen(name);
  return widen(PRNRELAY_PIPE_PREFIX + name);
}

uint32_t kind_of(const uint8_t* p, size_t size) {
  return size < protocol::kKindSize ? 0 : p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The bytes of a request or reply buffer up to its last nonzero byte.
size_t used_length(const uint8_t* p, size_t size) {
  while (size && p[size - 1] == 0) --size;
  return size;
}

// ---- listen ----------------------------------------------------------------

// Prints the deliveries' lines on a thread of its own, in the order they
// came. The window's thread must never wait for standard output: a paused
// pager or a full pipe would keep it from every delivery, and a request from
// its answer within the relay's time-out.
class Printer {
 public:
  ~Printer() { finish(); }
  void start() { thread_ = std::thread([this] { run(); }); }
  void print(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }
  // Returns once every line is out.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const std::string& line : batch) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool done_ = false;
  std::thread thread_;
};

struct Listener {
  wstring pipe;
  HWND window = nullptr;
  bool json = false;
  bool have_reply = false;
  Bytes reply;
  long limit = 0;  // stop after this many deliveries, 0: never
  long deliveries = 0;
  bool stopping = false;
  int interrupted = 0;  // the exit code of a listen ended by a signal
  Printer printer;
  std::thread stopper;
  std::atomic<bool> done{false};
};
Listener* g_listener = nullptr;  // for the window procedure, on the window's thread
// For the interrupt, which comes on a thread of its own.
std::atomic<HWND> g_listen_window{nullptr};

// A view of a global block's bytes for the length of one delivery.
struct BlockView {
  explicit BlockView(HGLOBAL b) : block(b), data(static_cast<uint8_t*>(GlobalLock(b))), size(data ? GlobalSize(b) : 0) {}
  ~BlockView() {
    if (data) GlobalUnlock(block);
  }
  HGLOBAL block;
  uint8_t* data;
  size_t size;
};

// Answers a request, and describes the delivery in one line for the printer.
void take_delivery(Listener& l, HGLOBAL record_block, LPARAM lparam) {
  nlohmann::json j;
  std::string line;
  {
    BlockView record(record_block);
    const uint32_t kind = kind_of(record.data, record.size);
    const bool sent = InSendMessage();
    const size_t head = protocol::kKindSize;
    const uint8_t* payload = record.size > head ? record.data + head : nullptr;
    const size_t payload_size = record.size > head ? record.size - head : 0;
    j["kind"] = kind;
    j["delivery"] = sent ? "sent" : "posted";
    j["record_bytes"] = record.size;
    j["payload_hex"] = hex(payload, payload_size < 64 ? payload_size : 64);
    if (std::string text; payload_size && as_text(payload, payload_size, text)) j["payload"] = text;
    line = "kind " + std::to_string(kind) + (sent ? " sent" : " posted") + ", record " + std::to_string(record.size) +
           " bytes, payload " + preview(payload, payload_size);
    if (kind == PRNRELAY_KIND_REQUEST && lparam) {
      auto* buffer = reinterpret_cast<uint8_t*>(lparam);
      const size_t request = used_length(buffer, kReplySize);
      j["request_hex"] = hex(buffer, request < 64 ? request : 64);
      if (std::string text; request && as_text(buffer, request, text)) j["request"] = text;
      line += ", request " + preview(buffer, request);
      if (l.have_reply) {
        size_t i = 0;
        for (; i < l.reply.size() && i < kReplySize; ++i) buffer[i] = l.reply[i];
        for (; i < kReplySize; ++i) buffer[i] = 0;
      }
      j["reply"] = l.have_reply ? "file" : "echo";
      line += l.have_reply ? ", answered from the reply file" : ", answered with the request";
    }
    if (kind == PRNRELAY_KIND_BULK && lparam) {
      BlockView bulk(reinterpret_cast<HGLOBAL>(lparam));
      char sum[16];
      std::snprintf(sum, sizeof sum, "%08x", fnv1a(bulk.data, bulk.size));
      j["bulk_bytes"] = bulk.size;
      j["bulk_fnv1a"] = sum;
      line += ", bulk " + std::to_string(bulk.size) + " bytes, fnv1a " + sum;
    }
  }
  if (l.json) line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  l.printer.print(std::move(line));
}

void stop_relay(Listener& l) {
  if (l.stopping) return;
  l.stopping = true;
  // The stop request waits about a second for the relay; the window keeps
  // taking messages meanwhile, so a record being sent to it can finish.
  l.stopper = std::thread([&l] {
    EndWaitPrnPipe(l.pipe.c_str());
    PostMessageW(l.window, kRelayEnded, 0, 0);
  });
}

LRESULT CALLBACK listen_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Listener* l = g_listener;
  if (!l) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case kDelivery: {
      auto record = reinterpret_cast<HGLOBAL>(wparam);
      uint32_t kind = 0;
      {
        BlockView view(record);
        kind = kind_of(view.data, view.size);
      }
      take_delivery(*l, record, lparam);
      // Every block the relay hands over is ours to free.
      if (kind == PRNRELAY_KIND_BULK && lparam) GlobalFree(reinterpret_cast<HGLOBAL>(lparam));
      GlobalFree(record);
      ++l->deliveries;
      if (l->limit && l->deliveries >= l->limit) stop_relay(*l);
      return 0;
    }
    case kStopRelay:
      if (!l->interrupted) l->interrupted = static_cast<int>(wparam);
      stop_relay(*l);
      return 0;
    case kRelayEnded:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Asks without connecting, so a running relay is fed no record. (A time-out
// of 0 would mean the pipe's default wait.)
bool pipe_exists(const wstring& pipe, DWORD* error) {
  if (WaitNamedPipeW(pipe.c_str(), 1)) return true;
  *error = GetLastError();
  return *error == ERROR_SEM_TIMEOUT;  // there, but serving a client
}

// Held while one prnrelay listen owns a pipe name, so that two started at
// once cannot both take it. Event names are case-sensitive and take no
// backslash; pipe names are neither.
HANDLE claim_name(const wstring& pipe) {
  wstring name = WSTR("prnrelay-listen:");
  for (WCHAR c : pipe) name.push_back(c == u'\\' ? u'/' : c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c);
  HANDLE claim = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (claim && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(claim);
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  return claim;
}

int listen(const std::string& name, bool json, const std::string& reply_file, long count) {
  Listener l;
  l.pipe = pipe_path(name);
  l.json = json;
  l.limit = count;
  if (!reply_file.empty()) {
    std::string error;
    if (!read_file(reply_file, l.reply, error)) return fail("listen: " + error);
    if (l.reply.size() > kReplySize)
      return fail("listen: " + reply_file + " holds " + n(l.reply.size()) + " bytes; a reply has " + n(kReplySize));
    l.have_reply = true;
  }

  // One relay per name: a second one would take records from the first (or,
  // under Wine, share them), and stopping it would stop the first.
  DWORD error = 0;
  const std::string in_use = "listen: a relay already listens on " + narrow(l.pipe);
  if (pipe_exists(l.pipe, &error)) return fail(in_use);
  HANDLE claim = claim_name(l.pipe);
  if (!claim) {
    if (GetLastError() == ERROR_ALREADY_EXISTS) return fail(in_use + " (another prnrelay listen)");
    return fail_system("listen: cannot claim " + narrow(l.pipe), GetLastError());
  }
  struct Release {
    HANDLE h;
    ~Release() { CloseHandle(h); }
  } release{claim};

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = listen_procedure;
  wc.lpszClassName = WSTR("prnrelay-listen");
  RegisterClassExW(&wc);
  l.window = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!l.window) return fail_system("listen: cannot create a window", GetLastError());
  g_listener = &l;
  // Before the relay starts its threads: they must not take the signals.
  g_listen_window = l.window;
  on_interrupt([](int code) {
    if (HWND w = g_listen_window.load()) PostMessageW(w, kStopRelay, static_cast<WPARAM>(code), 0);
  });
  l.printer.start();
  if (WaitForPrnPipe(l.pipe.c_str(), l.window, kDelivery) != 1) {
    g_listen_window = nullptr;
    DestroyWindow(l.window);
    return fail("listen: the relay refused to start on " + narrow(l.pipe) + " (" + name_limits() + ")");
  }
  // The relay creates the pipe on its own thread: wait until it is there, or
  // report why it never came.
  error = ERROR_FILE_NOT_FOUND;
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = pipe_exists(l.pipe, &error);
    if (!ready && error != ERROR_FILE_NOT_FOUND) break;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready) {
    EndWaitPrnPipe(l.pipe.c_str());
    g_listen_window = nullptr;
    DestroyWindow(l.window);
    g_listener = nullptr;
    const std::string why = error == ERROR_FILENAME_EXCED_RANGE ? " (" + name_limits() + ")" : "";
    return fail_system("listen: cannot create the pipe " + narrow(l.pipe) + why, error);
  }
  std::fprintf(stderr, "listening on %s (Ctrl-C stops)\n", narrow(l.pipe).c_str());
  std::fflush(stderr);

  // Another process may stop the relay (prnrelay stop): then the pipe goes away.
  std::thread watcher([&l] {
    DWORD e = 0;
    while (!l.done.load()) {
      if (!pipe_exists(l.pipe, &e) && e == ERROR_FILE_NOT_FOUND) {
        PostMessageW(l.window, kStopRelay, 0, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  l.done = true;
  watcher.join();
  if (l.stopper.joinable()) l.stopper.join();
  // Deliveries still queued are ours to free as well.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  g_listen_window = nullptr;
  g_listener = nullptr;
  DestroyWindow(l.window);
  l.printer.finish();
  std::fprintf(stderr, "relay stopped after %ld deliveries\n", l.deliveries);
  return l.interrupted ? l.interrupted : kOk;
}

// ---- send and stop ---------------------------------------------------------

// Opens the pipe as a driver does: the client library waits while the relay
// serves another client, up to timeout_ms. Null, with the reason said and the
// exit code set, when it cannot.
prnrelay_pipe open_relay(const std::string& command, const wstring& pipe, DWORD timeout_ms, int& result) {
  prnrelay_pipe h = nullptr;
  const uint32_t e = prnrelay_open(pipe.c_str(), timeout_ms, &h);
  if (!e) return h;
  const std::string name = narrow(pipe);
  std::string what = "cannot open " + name;
  if (e == ERROR_FILE_NOT_FOUND) what = "no relay listens on " + name;
  if (e == ERROR_SEM_TIMEOUT) what = name + " stayed busy for " + n(timeout_ms) + " ms";
  if (e == ERROR_PIPE_BUSY) what = name + " is busy (--timeout 0 does not wait)";
  result = fail_system(command + ": " + what, e);
  return nullptr;
}

struct Connection {
  explicit Connection(prnrelay_pipe h) : pipe(h) {}
  ~Connection() { prnrelay_close(pipe); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  prnrelay_pipe pipe;
};

void show_progress(size_t done, size_t total) {
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(total ? done * kWidth / total : kWidth);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f/%.1f MiB", filled, "##############################", kWidth - filled, "",
               static_cast<int>(total ? done * 100 / total : 100), done / 1048576.0, total / 1048576.0);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

// How far a bulk transfer got, for the bar and for the report of a cut.
struct BulkProgress {
  bool show = false;
  uint32_t sent = 0;
};

int on_bulk_piece(void* context, uint32_t sent, uint32_t total) {
  auto* progress = static_cast<BulkProgress*>(context);
  progress->sent = sent;
  if (progress->show) show_progress(sent, total);
  return 1;
}

struct SendArgs {
  std::string pipe;
  uint32_t kind = 0;
  std::string payload, payload_file, request, request_file, bulk_file, save_reply;
  DWORD timeout_ms = kDefaultTimeoutMs;
  bool has_payload = false, has_request = false, raw = false;
};

int send(const SendArgs& a) {
  const protocol::Kind* kind = protocol::find_kind(a.kind);
  if (!a.raw && !kind)
    return usage("send: --kind " + n(a.kind) + " is no kind the relay delivers (" + delivered_kinds() + ", or " +
                 n(PRNRELAY_KIND_STOP) + " to stop it); --raw sends it anyway");
  const auto delivered_as = [kind](protocol::Delivery d) { return kind && kind->delivery == d; };
  const bool is_request = delivered_as(protocol::Delivery::request);
  const bool is_bulk = delivered_as(protocol::Delivery::bulk);
  const bool is_stop = delivered_as(protocol::Delivery::stop);
  const int from_stdin = (a.payload_file == "-") + (a.request_file == "-") + (a.bulk_file == "-");
  if (from_stdin > 1) return usage("send: only one of the files can be - (standard input)");
  Bytes payload, request, bulk;
  std::string error;
  if (!a.payload_file.empty() && !read_file(a.payload_file, payload, error)) return fail("send: " + error);
  if (a.has_payload) payload.assign(a.payload.begin(), a.payload.end());
  if (payload.size() > kPayloadMax)
    return usage("send: the payload has " + n(payload.size()) + " bytes; a record carries at most " + n(kPayloadMax));
  // The stop record is the kind and zeros; --raw writes the kind with a payload instead.
  const bool stop_record = is_stop && !(a.raw && !payload.empty());
  if (stop_record && !payload.empty())
    return usage("send: the stop record carries no payload; --raw sends kind " + n(a.kind) + " with one");
  const std::string kind_word = n(a.kind);
  if (!is_request && (a.has_request || !a.request_file.empty() || !a.save_reply.empty()))
    return usage("send: --request, --request-file and --save-reply belong to kind " + n(PRNRELAY_KIND_REQUEST));
  if (!is_bulk && !a.bulk_file.empty()) return usage("send: --bulk-file belongs to kind " + n(PRNRELAY_KIND_BULK));
  if (is_bulk && a.bulk_file.empty()) return usage("send: kind " + kind_word + " needs --bulk-file");
  if (!a.request_file.empty() && !read_file(a.request_file, request, error)) return fail("send: " + error);
  if (a.has_request) request.assign(a.request.begin(), a.request.end());
  if (request.size() > protocol::kRecordSize)
    return usage("send: the request has " + n(request.size()) + " bytes; at most " + n(protocol::kRecordSize) +
                 " fit");
  if (is_bulk && !read_file(a.bulk_file, bulk, error)) return fail("send: " + error);
  // The relay delivers nothing for a transfer of no bytes.
  if (is_bulk && bulk.empty()) return usage("send: " + a.bulk_file + " is empty; kind " + kind_word + " carries data");
  if (bulk.size() > 0xFFFFFFFFu) return usage("send: bulk data is limited to 4 GiB - 1 bytes");

  // Before the request goes out: a reply that cannot be kept is not asked for.
  if (!a.save_reply.empty()) {
    if (std::string problem = output_problem(a.save_reply, Replace::file); !problem.empty())
      return fail("send: --save-reply: " + problem);
  }

  int result = kOk;
  const wstring pipe = pipe_path(a.pipe);
  Connection c(open_relay("send", pipe, a.timeout_ms, result));
  if (!c.pipe) return result;
  const auto payload_size = static_cast<uint32_t>(payload.size());
  std::string report = "sent kind " + kind_word + ", record " + n(protocol::kKindSize + payload.size()) + " bytes";
  std::FILE* report_to = stdout;
  uint32_t e = 0;
  if (is_request) {
    Bytes reply(kReplySize);
    e = prnrelay_send_request(c.pipe, payload.data(), payload_size, request.data(),
                              static_cast<uint32_t>(request.size()), reply.data());
    // The relay disconnects without a reply when the window did not answer in time.
    if (e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_BROKEN_PIPE)
      return fail_system("send: no reply: the application did not answer within " +
                             n(PRNRELAY_REQUEST_TIMEOUT_MS) + " ms",
                         e);
    if (e) return fail_system("send: the request failed", e);
    if (!a.save_reply.empty() && !write_output(a.save_reply, reply.data(), reply.size(), error))
      return fail("send: " + error);
    // The reply itself may be what standard output carries.
    if (a.save_reply == "-") report_to = stderr;
    report = "reply " + n(reply.size()) + " bytes: " + preview(reply.data(), used_length(reply.data(), reply.size()));
  } else if (is_bulk) {
    BulkProgress progress{bulk.size() > kProgressFrom && stderr_is_terminal()};
    // Chunk 0: pieces of the size the relay reads.
    e = prnrelay_send_bulk(c.pipe, payload.data(), payload_size, bulk.data(), static_cast<uint32_t>(bulk.size()), 0,
                           on_bulk_piece, &progress);
    if (e) {
      if (progress.show && progress.sent) std::fputc('\n', stderr);
      return fail_system("send: bulk data cut off after " + n(progress.sent) + " of " + n(bulk.size()) + " bytes",
                         e);
    }
    report += ", bulk " + n(bulk.size()) + " bytes";
  } else if (stop_record) {
    e = prnrelay_send_stop(c.pipe);
    report = "sent the stop record, kind " + kind_word + ", " + n(protocol::kStopRecordSize) + " bytes";
  } else if (delivered_as(protocol::Delivery::posted)) {
    e = prnrelay_send_record(c.pipe, a.kind, payload.data(), payload_size);
  } else {
    // --raw: the kind's four bytes and the payload, as the user gave them.
    Bytes record{uint8_t(a.kind), uint8_t(a.kind >> 8), uint8_t(a.kind >> 16), uint8_t(a.kind >> 24)};
    record.insert(record.end(), payload.begin(), payload.end());
    e = prnrelay_write_message(c.pipe, record.data(), static_cast<uint32_t>(record.size()));
  }
  if (e) return fail_system("send: cannot write the record", e);
  // The relay disconnects once the application has the record: wait for
  // that, so the command ends after the delivery.
  if ((e = prnrelay_wait_released(c.pipe))) return fail_system("send: the relay did not let go of the record", e);
  std::fprintf(report_to, "%s\n", report.c_str());
  return kOk;
}

int stop(const std::string& name, DWORD timeout_ms) {
  int result = kOk;
  const wstring pipe = pipe_path(name);
  {
    Connection c(open_relay("stop", pipe, timeout_ms, result));
    if (!c.pipe) return result;
    uint32_t e = prnrelay_send_stop(c.pipe);
    if (!e) e = prnrelay_wait_released(c.pipe);
    if (e) return fail_system("stop: cannot hand the stop record to the relay on " + narrow(pipe), e);
  }
  // The relay has closed its instance; the name goes with the last one.
  DWORD error = 0;
  for (int i = 0; i < 100; ++i) {
    if (!pipe_exists(pipe, &error)) {
      std::printf("stopped the relay on %s\n", narrow(pipe).c_str());
      return kOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("stop: the relay on " + narrow(pipe) + " took the stop record, but the pipe is still there");
}

// A pipe needs a name after the prefix; the legs would refuse an empty one
// with different errors.
CLI::Validator pipe_name() {
  return CLI::Validator(
      [](const std::string& name) {
        return name.empty() || name == PRNRELAY_PIPE_PREFIX ? std::string("a pipe needs a name (jobs, or " PRNRELAY_PIPE_PREFIX "jobs)")
                                                            : std::string();
      },
      "PIPE");
}

}  // namespace

void add_relay_commands(CLI::App& app, int& result) {
  const char* const pipe_help = "Pipe name: " PRNRELAY_PIPE_PREFIX "NAME, or just NAME";
  const std::string request_kind = n(PRNRELAY_KIND_REQUEST), bulk_kind = n(PRNRELAY_KIND_BULK),
                    stop_kind = n(PRNRELAY_KIND_STOP);

  auto* l = app.add_subcommand("listen", "Run the relay on a pipe and print every delivery");
  static std::string listen_pipe, reply_file;
  static bool json = false;
  static long count = 0;
  l->add_option("PIPE", listen_pipe, pipe_help)->required()->check(pipe_name());
  l->add_flag("--json", json, "One JSON object per delivery");
  l->add_option("--reply-file", reply_file,
                "Answer kind " + request_kind + " requests with this file (at most " + n(kReplySize) +
                    " bytes); - reads standard input")
      ->check(input_path());
  decimal_option(l->add_option("--count", count, "Stop after this many deliveries"), 1, 0x7FFFFFFF);
  l->footer("Kind " + request_kind +
            " requests are answered with the request itself unless --reply-file is given.\n"
            "Every block the relay hands over is freed. Ctrl-C stops the relay cleanly (exit code 130; SIGTERM 143).\n"
            "A name on which a relay already listens is refused (exit code 1). Names: " +
            name_limits() +
            ".\n"
            "--json carries the payload and the request as text too when they are text.\n\n"
            "Examples:\n"
            "  prnrelay listen jobs\n"
            "  prnrelay listen " PRNRELAY_PIPE_PREFIX "jobs --json --reply-file answer.bin\n"
            "  prnrelay listen jobs --count 3");
  l->callback([&result] { result = listen(listen_pipe, json, reply_file, count); });

  auto* s = app.add_subcommand("send", "Write one record into a relay's pipe, as the driver side does");
  static SendArgs a;
  s->add_option("PIPE", a.pipe, pipe_help)->required()->check(pipe_name());
  auto* kind = s->add_option("--kind", a.kind,
                             "Record kind: " + n(PRNRELAY_KIND_POSTED_FIRST) + "-" + n(PRNRELAY_KIND_POSTED_LAST) +
                                 " notification (" + n(PRNRELAY_KIND_END_OF_DOCUMENT) + " end of document), " +
                                 request_kind + " request, " + bulk_kind + " bulk data, " + stop_kind + " stop")
                   ->required();
  decimal_option(kind, 0, 0xFFFFFFFFll);
  s->add_flag("--raw", a.raw, "Send a kind the relay does not deliver (it drops the record)");
  auto* payload = s->add_option("--payload", a.payload,
                                "Payload text (UTF-8), after the " + n(protocol::kKindSize) + "-byte kind");
  auto* payload_file =
      s->add_option("--payload-file", a.payload_file, "Payload bytes from a file; - reads standard input")
          ->check(input_path());
  payload->excludes(payload_file);
  auto* request = s->add_option("--request", a.request, "Kind " + request_kind + ": the request message as text");
  auto* request_file = s->add_option("--request-file", a.request_file,
                                     "Kind " + request_kind + ": the request message from a file; - reads standard input")
                           ->check(input_path());
  request->excludes(request_file);
  s->add_option("--save-reply", a.save_reply,
                "Kind " + request_kind + ": write the whole reply (" + n(kReplySize) +
                    " bytes) to this file; - writes it to standard output")
      ->check(output_path());
  s->add_option("--bulk-file", a.bulk_file, "Kind " + bulk_kind + ": the bulk data; - reads standard input")
      ->check(input_path());
  decimal_option(s->add_option("--timeout", a.timeout_ms, "How long to wait for a busy pipe, in ms")->capture_default_str(),
                 0, 0xFFFFFFFEll);
  s->footer("A record is the kind and at most " + n(kPayloadMax) + " payload bytes. Kind " + request_kind +
            " then writes the request and\n"
            "prints the reply; kind " + bulk_kind +
            " writes the length and the data (a progress bar on a terminal).\n"
            "The command returns once the relay has handed the record to the application.\n"
            "Kinds outside " + delivered_kinds() + " (and " + stop_kind +
            ", the stop record) are refused unless --raw is given.\n\n"
            "Examples:\n"
            "  prnrelay send jobs --kind " + n(PRNRELAY_KIND_POSTED_FIRST) + " --payload \"job started\"\n"
            "  prnrelay send jobs --kind " + request_kind + " --request \"which folder?\" --save-reply reply.bin\n"
            "  prnrelay send jobs --kind " + bulk_kind + " --payload pages --bulk-file pages.raw --timeout 30000");
  s->callback([&result, payload, request] {
    a.has_payload = payload->count() > 0;
    a.has_request = request->count() > 0;
    result = send(a);
  });

  auto* t = app.add_subcommand("stop", "Stop the relay that listens on a pipe");
  static std::string stop_pipe;
  static DWORD stop_timeout_ms = kDefaultTimeoutMs;
  t->add_option("PIPE", stop_pipe, pipe_help)->required()->check(pipe_name());
  decimal_option(
      t->add_option("--timeout", stop_timeout_ms, "How long to wait for a busy pipe, in ms")->capture_default_str(), 0,
      0xFFFFFFFEll);
  t->footer(
      "Writes the stop record and waits until the relay has let go of it; the relay closes its\n"
      "pipe and ends. A relay busy with a client is waited for, up to --timeout.\n\n"
      "Example:\n  prnrelay stop jobs");
  t->callback([&result] { result = stop(stop_pipe, stop_timeout_ms); });
}

}  // namespace prn::tool
