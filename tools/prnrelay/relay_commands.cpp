// listen, send and stop: both ends of the relay's pipe from the command line.
#include "relay/relay.h"
#include "tool.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace prn::tool {
namespace {

using relay::kRecordSize;
constexpr uint32_t kMaxPayload = kRecordSize - 4;
constexpr UINT kDelivery = WM_APP + 1;  // the relay's message
constexpr UINT kStopRelay = WM_APP + 2;  // Ctrl-C, --count reached: stop the relay
constexpr UINT kRelayEnded = WM_APP + 3;  // the relay is stopped or gone: leave the loop
constexpr size_t kProgressFrom = 4u << 20;
constexpr DWORD kBulkChunk = 1u << 20;
constexpr int kInterrupted = 130;  // the shell's code for a command ended by Ctrl-C
constexpr uint32_t kStopKind = 1970;
// What the relay copies of a name, and what the system makes a pipe of.
constexpr const char* kNameLimits =
    "the relay copies at most 1039 characters; the system creates pipes of at most 256 characters after "
    "\\\\.\\pipe\\";

// A bare name is taken as a name below \\.\pipe\.
wstring pipe_path(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return widen(name);
  return widen("\\\\.\\pipe\\" + name);
}

uint32_t kind_of(const uint8_t* p, size_t size) {
  return size < 4 ? 0 : p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The bytes of a request or reply buffer up to its last nonzero byte.
size_t used_length(const uint8_t* p, size_t size) {
  while (size && p[size - 1] == 0) --size;
  return size;
}

// ---- listen ----------------------------------------------------------------

struct Listener {
  wstring pipe;
  HWND window = nullptr;
  bool json = false;
  bool have_reply = false;
  Bytes reply;
  long limit = 0;  // stop after this many deliveries, 0: never
  long deliveries = 0;
  bool stopping = false;
  bool interrupted = false;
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

void print_delivery(Listener& l, HGLOBAL record_block, LPARAM lparam) {
  nlohmann::json j;
  std::string line;
  {
    BlockView record(record_block);
    const uint32_t kind = kind_of(record.data, record.size);
    const bool sent = InSendMessage();
    const uint8_t* payload = record.size > 4 ? record.data + 4 : nullptr;
    const size_t payload_size = record.size > 4 ? record.size - 4 : 0;
    j["kind"] = kind;
    j["delivery"] = sent ? "sent" : "posted";
    j["record_bytes"] = record.size;
    j["payload_hex"] = hex(payload, payload_size < 64 ? payload_size : 64);
    if (std::string text; payload_size && as_text(payload, payload_size, text)) j["payload"] = text;
    line = "kind " + std::to_string(kind) + (sent ? " sent" : " posted") + ", record " + std::to_string(record.size) +
           " bytes, payload " + preview(payload, payload_size);
    if (kind == 7 && lparam) {
      auto* buffer = reinterpret_cast<uint8_t*>(lparam);
      const size_t request = used_length(buffer, kRecordSize);
      j["request_hex"] = hex(buffer, request < 64 ? request : 64);
      if (std::string text; request && as_text(buffer, request, text)) j["request"] = text;
      line += ", request " + preview(buffer, request);
      if (l.have_reply) {
        size_t i = 0;
        for (; i < l.reply.size() && i < kRecordSize; ++i) buffer[i] = l.reply[i];
        for (; i < kRecordSize; ++i) buffer[i] = 0;
      }
      j["reply"] = l.have_reply ? "file" : "echo";
      line += l.have_reply ? ", answered from the reply file" : ", answered with the request";
    }
    if (kind == 8 && lparam) {
      BlockView bulk(reinterpret_cast<HGLOBAL>(lparam));
      char sum[16];
      std::snprintf(sum, sizeof sum, "%08x", fnv1a(bulk.data, bulk.size));
      j["bulk_bytes"] = bulk.size;
      j["bulk_fnv1a"] = sum;
      line += ", bulk " + std::to_string(bulk.size) + " bytes, fnv1a " + sum;
    }
  }
  if (l.json) line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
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
      print_delivery(*l, record, lparam);
      // Every block the relay hands over is ours to free.
      if (kind == 8 && lparam) GlobalFree(reinterpret_cast<HGLOBAL>(lparam));
      GlobalFree(record);
      ++l->deliveries;
      if (l->limit && l->deliveries >= l->limit) stop_relay(*l);
      return 0;
    }
    case kStopRelay:
      l->interrupted = l->interrupted || wparam == 1;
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
    if (l.reply.size() > kRecordSize)
      return fail("listen: " + reply_file + " holds " + std::to_string(l.reply.size()) + " bytes; a reply has " +
                  std::to_string(kRecordSize));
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
  on_interrupt([] {
    if (HWND w = g_listen_window.load()) PostMessageW(w, kStopRelay, 1, 0);
  });
  if (WaitForPrnPipe(l.pipe.c_str(), l.window, kDelivery) != 1) {
    g_listen_window = nullptr;
    DestroyWindow(l.window);
    return fail("listen: the relay refused to start on " + narrow(l.pipe) + " (" + kNameLimits + ")");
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
    const std::string why = error == ERROR_FILENAME_EXCED_RANGE ? std::string(" (") + kNameLimits + ")" : "";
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
  std::fprintf(stderr, "relay stopped after %ld deliveries\n", l.deliveries);
  return l.interrupted ? kInterrupted : kOk;
}

// ---- send ------------------------------------------------------------------

// Opens the pipe as a driver would: a busy pipe is waited for, up to timeout_ms.
HANDLE open_pipe(const wstring& pipe, DWORD timeout_ms, int& result) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return h;
      const DWORD e = GetLastError();
      CloseHandle(h);
      result = fail_system("send: cannot switch " + narrow(pipe) + " to message mode", e);
      return INVALID_HANDLE_VALUE;
    }
    const DWORD e = GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (e != ERROR_PIPE_BUSY) {
      result = fail_system((e == ERROR_FILE_NOT_FOUND ? "send: no relay listens on " : "send: cannot open ") +
                               narrow(pipe),
                           e);
      return INVALID_HANDLE_VALUE;
    }
    if (left.count() <= 0) {
      result = fail_system("send: " + narrow(pipe) + " stayed busy for " + std::to_string(timeout_ms) + " ms",
                           ERROR_SEM_TIMEOUT);
      return INVALID_HANDLE_VALUE;
    }
    // A time-out here is checked against the deadline on the next pass.
    WaitNamedPipeW(pipe.c_str(), static_cast<DWORD>(left.count()));
  }
}

bool write_message(HANDLE pipe, const uint8_t* data, size_t size) {
  DWORD written = 0;
  return WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

void show_progress(size_t done, size_t total) {
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(total ? done * kWidth / total : kWidth);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f/%.1f MiB", filled, "##############################", kWidth - filled, "",
               static_cast<int>(total ? done * 100 / total : 100), done / 1048576.0, total / 1048576.0);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

struct SendArgs {
  std::string pipe;
  uint32_t kind = 0;
  std::string payload, payload_file, request, request_file, bulk_file, save_reply;
  DWORD timeout_ms = 10000;
  bool has_payload = false, has_request = false, raw = false;
};

int send(const SendArgs& a) {
  if (!a.raw && (a.kind < 1 || a.kind > 8) && a.kind != kStopKind)
    return usage("send: --kind " + std::to_string(a.kind) +
                 " is no kind the relay delivers (1-8, or 1970 to stop it); --raw sends it anyway");
  const int from_stdin = (a.payload_file == "-") + (a.request_file == "-") + (a.bulk_file == "-");
  if (from_stdin > 1) return usage("send: only one of the files can be - (standard input)");
  Bytes record{uint8_t(a.kind), uint8_t(a.kind >> 8), uint8_t(a.kind >> 16), uint8_t(a.kind >> 24)};
  Bytes extra, request, bulk;
  std::string error;
  if (!a.payload_file.empty() && !read_file(a.payload_file, extra, error)) return fail("send: " + error);
  if (a.has_payload) extra.assign(a.payload.begin(), a.payload.end());
  if (extra.size() > kMaxPayload)
    return usage("send: the payload has " + std::to_string(extra.size()) + " bytes; a record carries at most " +
                 std::to_string(kMaxPayload));
  record.insert(record.end(), extra.begin(), extra.end());
  const bool is_request = a.kind == 7, is_bulk = a.kind == 8;
  if (!is_request && (a.has_request || !a.request_file.empty() || !a.save_reply.empty()))
    return usage("send: --request, --request-file and --save-reply belong to kind 7");
  if (!is_bulk && !a.bulk_file.empty()) return usage("send: --bulk-file belongs to kind 8");
  if (is_bulk && a.bulk_file.empty()) return usage("send: kind 8 needs --bulk-file");
  if (!a.request_file.empty() && !read_file(a.request_file, request, error)) return fail("send: " + error);
  if (a.has_request) request.assign(a.request.begin(), a.request.end());
  if (request.size() > kRecordSize)
    return usage("send: the request has " + std::to_string(request.size()) + " bytes; at most " +
                 std::to_string(kRecordSize) + " fit");
  if (is_bulk && !read_file(a.bulk_file, bulk, error)) return fail("send: " + error);
  if (bulk.size() > 0xFFFFFFFFu) return usage("send: bulk data is limited to 4 GiB - 1 bytes");

  int result = kOk;
  const wstring pipe = pipe_path(a.pipe);
  HANDLE h = open_pipe(pipe, a.timeout_ms, result);
  if (h == INVALID_HANDLE_VALUE) return result;
  auto failed = [&](const std::string& what) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return fail_system("send: " + what, e);
  };
  if (!write_message(h, record.data(), record.size())) return failed("cannot write the record");
  std::string report = "sent kind " + std::to_string(a.kind) + ", record " + std::to_string(record.size()) + " bytes";
  if (is_request) {
    if (!write_message(h, request.data(), request.size())) return failed("cannot write the request");
    Bytes reply(kRecordSize + 1);
    DWORD got = 0;
    if (!ReadFile(h, reply.data(), static_cast<DWORD>(reply.size()), &got, nullptr))
      return failed("no reply: the application did not answer within 2 seconds");
    reply.resize(got);
    if (!a.save_reply.empty() && !write_file_atomically(a.save_reply, reply.data(), reply.size(), error)) {
      CloseHandle(h);
      return fail("send: " + error);
    }
    report = "reply " + std::to_string(got) + " bytes: " + preview(reply.data(), used_length(reply.data(), got));
  }
  if (is_bulk) {
    const auto length = static_cast<uint32_t>(bulk.size());
    const uint8_t word[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    if (!write_message(h, word, 4)) return failed("cannot write the bulk length");
    const bool progress = bulk.size() > kProgressFrom && stderr_is_terminal();
    for (size_t at = 0; at < bulk.size();) {
      const size_t n = bulk.size() - at < kBulkChunk ? bulk.size() - at : kBulkChunk;
      if (!write_message(h, bulk.data() + at, n)) {
        if (progress) std::fputc('\n', stderr);
        return failed("bulk data cut off after " + std::to_string(at) + " of " + std::to_string(bulk.size()) + " bytes");
      }
      at += n;
      if (progress) show_progress(at, bulk.size());
    }
    report += ", bulk " + std::to_string(bulk.size()) + " bytes";
  }
  // The relay disconnects once the application has the record: wait for that,
  // so the command ends after the delivery.
  uint8_t sink[16];
  DWORD got = 0;
  while (ReadFile(h, sink, sizeof sink, &got, nullptr) || GetLastError() == ERROR_MORE_DATA) {
  }
  CloseHandle(h);
  std::printf("%s\n", report.c_str());
  return kOk;
}

// ---- stop ------------------------------------------------------------------

int stop(const std::string& name) {
  const wstring pipe = pipe_path(name);
  DWORD error = 0;
  if (!pipe_exists(pipe, &error))
    return fail_system("stop: no relay listens on " + narrow(pipe), error);
  EndWaitPrnPipe(pipe.c_str());
  for (int i = 0; i < 100; ++i) {
    if (!pipe_exists(pipe, &error)) {
      std::printf("stopped the relay on %s\n", narrow(pipe).c_str());
      return kOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("stop: the relay on " + narrow(pipe) + " is still there (busy with a client? try again)");
}

// An existing file, or - for standard input.
CLI::Validator file_or_stdin() {
  return CLI::Validator(
      [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE or -");
}

}  // namespace

void add_relay_commands(CLI::App& app, int& result) {
  auto* l = app.add_subcommand("listen", "Run the relay on a pipe and print every delivery");
  static std::string listen_pipe, reply_file;
  static bool json = false;
  static long count = 0;
  l->add_option("PIPE", listen_pipe, "Pipe name: \\\\.\\pipe\\NAME, or just NAME")->required();
  l->add_flag("--json", json, "One JSON object per delivery");
  l->add_option("--reply-file", reply_file, "Answer kind 7 requests with this file (at most 6879 bytes)")
      ->check(CLI::ExistingFile);
  decimal_option(l->add_option("--count", count, "Stop after this many deliveries"), 1, 0x7FFFFFFF);
  l->footer(
      "Kind 7 requests are answered with the request itself unless --reply-file is given.\n"
      "Every block the relay hands over is freed. Ctrl-C stops the relay cleanly (exit code 130).\n"
      "A name on which a relay already listens is refused (exit code 1). The relay copies at most\n"
      "1039 characters of a name; the system creates pipes of at most 256 characters after \\\\.\\pipe\\.\n"
      "--json carries the payload and the request as text too when they are text.\n\n"
      "Examples:\n"
      "  prnrelay listen jobs\n"
      "  prnrelay listen \\\\.\\pipe\\jobs --json --reply-file answer.bin\n"
      "  prnrelay listen jobs --count 3");
  l->callback([&result] { result = listen(listen_pipe, json, reply_file, count); });

  auto* s = app.add_subcommand("send", "Write one record into a relay's pipe, as the driver side does");
  static SendArgs a;
  s->add_option("PIPE", a.pipe, "Pipe name: \\\\.\\pipe\\NAME, or just NAME")->required();
  auto* kind = s->add_option("--kind", a.kind,
                              "Record kind: 1-6 notification (4 end of document), 7 request, 8 bulk data, 1970 stop")
                   ->required();
  decimal_option(kind, 0, 0xFFFFFFFFll);
  s->add_flag("--raw", a.raw, "Send a kind the relay does not deliver (it drops the record)");
  auto* payload = s->add_option("--payload", a.payload, "Payload text (UTF-8), after the 4-byte kind");
  auto* payload_file =
      s->add_option("--payload-file", a.payload_file, "Payload bytes from a file; - reads standard input")
          ->check(file_or_stdin());
  payload->excludes(payload_file);
  auto* request = s->add_option("--request", a.request, "Kind 7: the request message as text");
  auto* request_file =
      s->add_option("--request-file", a.request_file, "Kind 7: the request message from a file; - reads standard input")
          ->check(file_or_stdin());
  request->excludes(request_file);
  s->add_option("--save-reply", a.save_reply, "Kind 7: write the whole reply (6879 bytes) to this file");
  s->add_option("--bulk-file", a.bulk_file, "Kind 8: the bulk data; - reads standard input")->check(file_or_stdin());
  decimal_option(s->add_option("--timeout", a.timeout_ms, "How long to wait for a busy pipe, in ms")->capture_default_str(),
                 0, 0xFFFFFFFEll);
  s->footer(
      "A record is the kind and at most 6875 payload bytes. Kind 7 then writes the request and\n"
      "prints the reply; kind 8 writes the length and the data (a progress bar on a terminal).\n"
      "The command returns once the relay has handed the record to the application.\n"
      "Kinds outside 1-8 (and 1970, the stop record) are refused unless --raw is given.\n\n"
      "Examples:\n"
      "  prnrelay send jobs --kind 1 --payload \"job started\"\n"
      "  prnrelay send jobs --kind 7 --request \"which folder?\" --save-reply reply.bin\n"
      "  prnrelay send jobs --kind 8 --payload pages --bulk-file pages.raw --timeout 30000");
  s->callback([&result, payload, request] {
    a.has_payload = payload->count() > 0;
    a.has_request = request->count() > 0;
    result = send(a);
  });

  auto* t = app.add_subcommand("stop", "Stop the relay that listens on a pipe");
  static std::string stop_pipe;
  t->add_option("PIPE", stop_pipe, "Pipe name: \\\\.\\pipe\\NAME, or just NAME")->required();
  t->footer("Writes the stop record; the relay closes its pipe and ends.\n\nExample:\n  prnrelay stop jobs");
  t->callback([&result] { result = stop(stop_pipe); });
}

}  // namespace prn::tool
