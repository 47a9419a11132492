/*
 * Shows the relay at work between two processes of one executable, with an environment variable
 * choosing the role. The application side opens a message window, starts the relay, launches the
 * driver side and pumps messages until every kind has come and the driver side has ended, or that
 * side fails, or a watchdog gives up. The driver side sends the kinds in order, each over its own
 * connection. The exit code is 0 only if all kinds came, the bulk checksum matched, the event was
 * set, the relay stopped and the driver side succeeded.
 */
#include "demo.h"

#include "platform.h"
#include "prnrelay.h"
#include "prnrelay_client.h"
#include "relay/protocol.h"
#include "tools/common/process.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using wstring = std::basic_string<WCHAR>;

constexpr UINT kRelayMessage = WM_APP + 1;
constexpr UINT kDriverDone = WM_APP + 2;
constexpr UINT kGiveUp = WM_APP + 3;
using prn::protocol::kReplySize;
// Not a multiple of the 512 KiB message size used below: the 5243201 bytes make ten full pieces
// and one of 321.
constexpr size_t kBulkSize = 5 * 1024 * 1024 + 321;
const char* kRoleVariable = "PRNRELAY_DEMO_DRIVER_PIPE";

void say(const char* who, const std::string& line) {
  std::printf("%-12s %s\n", who, line.c_str());
  // Both processes write to the same output, so each line is flushed at once to keep their lines
  // in order.
  std::fflush(stdout);
}

// Turns each byte into one unit, which is right for ASCII text such as the pipe names made here.
wstring widen(const std::string& s) { return wstring(s.begin(), s.end()); }

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

Bytes bulk_data() {
  Bytes b(kBulkSize);
  // Keeps bits 24 to 31 of the product, so neighbouring bytes differ and a shifted or swapped
  // piece changes the checksum: index 1 gives 0x9e, index 2 gives 0x3c.
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  return b;
}

Bytes record(DWORD kind, const std::string& text) {
  // The kind goes first, low byte first, then the text. The buffer starts as zeros, so the one
  // extra byte is the terminator.
  Bytes b(PRNRELAY_KIND_SIZE + text.size() + 1, 0);
  for (int i = 0; i < PRNRELAY_KIND_SIZE; i++) b[i] = static_cast<uint8_t>(kind >> (8 * i));
  std::memcpy(b.data() + PRNRELAY_KIND_SIZE, text.data(), text.size());
  return b;
}

std::string text_of(const uint8_t* p, size_t n) {
  std::string s;
  // Stops at the first zero or at n, so a buffer without a terminator is not overrun.
  for (size_t i = 0; i < n && p[i]; i++) s += static_cast<char>(p[i]);
  return s;
}

const char* kind_name(DWORD kind) {
  switch (kind) {
    case PRNRELAY_KIND_END_OF_DOCUMENT: return "end of document";
    case PRNRELAY_KIND_REQUEST: return "request";
    case PRNRELAY_KIND_BULK: return "bulk data";
    default: return "notification";
  }
}

// ---- The driver side --------------------------------------------------------------

// The notes travel with their terminator.
uint32_t size_with_terminator(const std::string& text) { return static_cast<uint32_t>(text.size() + 1); }

int driver_side(const wstring& name) {
  // Indexed by the kind itself, so a new posted kind needs its note at the matching place.
  const char* notes[] = {"", "job started: quarterly-report.docx", "page 1 of 2 rendered", "page 2 of 2 rendered",
                         "end of document", "PDF conversion finished", "saved as quarterly-report.pdf"};
  for (DWORD kind = PRNRELAY_KIND_POSTED_FIRST; kind <= PRNRELAY_KIND_BULK; kind++) {
    prnrelay_pipe pipe = nullptr;
    // The relay makes its pipe just after the start: until then it is not there.
    uint32_t e = ERROR_FILE_NOT_FOUND;
    // Only a missing pipe is tried again, for about 30 seconds of sleeping at most (3000 times 10
    // ms); another error ends the loop at once.
    for (int tries = 0; tries < 3000 && e == ERROR_FILE_NOT_FOUND; tries++) {
      e = prnrelay_open(name.c_str(), 30000, &pipe);
      if (e == ERROR_FILE_NOT_FOUND) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (e) {
      say("driver side:", "cannot reach the relay (error " + std::to_string(e) + ")");
      return 1;
    }
    if (kind <= PRNRELAY_KIND_POSTED_LAST) {
      const std::string note = notes[kind];
      e = prnrelay_send_record(pipe, kind, note.c_str(), size_with_terminator(note));
      say("driver side:", "wrote kind " + std::to_string(kind) + " (" + kind_name(kind) + ")");
    } else if (kind == PRNRELAY_KIND_REQUEST) {
      const std::string what = "settings request";
      // The request has a kind field of its own in front of the text, which the window skips when
      // it reads the question.
      Bytes request = record(0, "which output folder?");
      Bytes reply(prn::protocol::kReplySize);
      e = prnrelay_send_request(pipe, what.c_str(), size_with_terminator(what), request.data(),
                                static_cast<uint32_t>(request.size()), reply.data());
      say("driver side:", "wrote kind " + std::to_string(kind) + " (request): which output folder?");
      // The reply is the whole buffer; the answer is the text at its start.
      const std::string answer = e ? std::string() : text_of(reply.data(), reply.size());
      say("driver side:", "reply: \"" + answer + "\" (" + std::to_string(answer.size()) + " characters, in a " +
                              std::to_string(e ? 0 : reply.size()) + "-byte reply)");
    } else {
      Bytes data = bulk_data();
      char header[96];
      // The window looks for the part from the byte count onward in its own line, so both formats
      // must change together.
      std::snprintf(header, sizeof header, "rendered pages: %zu bytes, fnv1a %08x", data.size(),
                    fnv1a(data.data(), data.size()));
      e = prnrelay_send_bulk(pipe, header, size_with_terminator(header), data.data(),
                             static_cast<uint32_t>(data.size()), 512 * 1024, nullptr, nullptr);
      say("driver side:", "wrote kind " + std::to_string(kind) + " (bulk data): " + std::to_string(data.size()) +
                              " bytes in 512 KiB messages");
    }
    // Closed before the error is looked at, so a failed send releases the pipe too.
    prnrelay_close(pipe);
    if (e) {
      say("driver side:", "kind " + std::to_string(kind) + " failed (error " + std::to_string(e) + ")");
      return 1;
    }
  }
  return 0;
}

// ---- The application side ------------------------------------------------------

struct Seen {
  // Indexed by kind; the bulk kind is the highest, hence the one extra place.
  bool kinds[PRNRELAY_KIND_BULK + 1] = {};
  bool bulk_ok = false;
  bool driver_done = false;
  // Starts as a failure, so a run that gives up before the driver side reports does not pass.
  int driver_exit = 1;
  bool all_kinds() const {
    for (int k = PRNRELAY_KIND_POSTED_FIRST; k <= PRNRELAY_KIND_BULK; k++)
      if (!kinds[k]) return false;
    return true;
  }
};
// Touched only on the window's thread; the other threads post messages to it, so no lock is
// needed.
Seen g_seen;

// The driver side may finish before the relay has handed over its last
// record (its writes complete once they are buffered): keep taking messages
// until every kind is in, or the driver side failed.
void quit_when_complete() {
  // Called after each record and after the driver side's end, since either may come last.
  if (g_seen.driver_done && (g_seen.all_kinds() || g_seen.driver_exit != 0)) PostQuitMessage(0);
}

std::string describe_block(HGLOBAL block, DWORD* kind) {
  auto* p = static_cast<uint8_t*>(GlobalLock(block));
  SIZE_T size = GlobalSize(block);
  std::string text;
  *kind = 0;
  // A block that cannot be locked or is too short for a kind gives kind 0 and an empty text.
  if (p && size >= PRNRELAY_KIND_SIZE) {
    *kind = p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24;
    text = text_of(p + PRNRELAY_KIND_SIZE, size - PRNRELAY_KIND_SIZE);
  }
  if (p) GlobalUnlock(block);
  return text;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kGiveUp) {
    say("application:", "gave up waiting for the relay");
    PostQuitMessage(0);
    return 0;
  }
  if (message == kDriverDone) {
    g_seen.driver_done = true;
    g_seen.driver_exit = static_cast<int>(wparam);
    quit_when_complete();
    return 0;
  }
  // From here on wparam is the record's block. What lparam holds depends on the kind: the reply
  // buffer for a request, a second memory block for bulk data.
  if (message != kRelayMessage) return DefWindowProcW(hwnd, message, wparam, lparam);
  auto block = reinterpret_cast<HGLOBAL>(wparam);
  DWORD kind = 0;
  std::string text = describe_block(block, &kind);
  // True while another thread's SendMessage call waits for this procedure to return; a posted
  // message has no one waiting.
  const char* how = InSendMessage() ? "sent" : "posted";
  say("window:", std::string("kind ") + std::to_string(kind) + " (" + kind_name(kind) + "), " + how + ": \"" + text +
                     "\"");
  if (kind == PRNRELAY_KIND_REQUEST && lparam) {
    auto* reply = reinterpret_cast<uint8_t*>(lparam);
    // The same buffer brings the question and takes the answer, so the question must be read
    // before it is cleared.
    say("window:", "  request text: \"" + text_of(reply + PRNRELAY_KIND_SIZE, kReplySize - PRNRELAY_KIND_SIZE) + "\"");
    std::string answer = "C:\\Users\\demo\\Documents\\Converted";
    // Clearing the whole buffer removes the question and leaves a zero after the answer, where the
    // driver side stops reading: it counts 33 characters.
    std::memset(reply, 0, kReplySize);
    std::memcpy(reply, answer.data(), answer.size());
    say("window:", "  answered: \"" + answer + "\"");
  }
  if (kind == PRNRELAY_KIND_BULK && lparam) {
    auto bulk = reinterpret_cast<HGLOBAL>(lparam);
    SIZE_T size = GlobalSize(bulk);
    auto* p = static_cast<uint8_t*>(GlobalLock(bulk));
    char line[96];
    uint32_t sum = p ? fnv1a(p, size) : 0;
    if (p) GlobalUnlock(bulk);
    std::snprintf(line, sizeof line, "  bulk block: %zu bytes, fnv1a %08x", static_cast<size_t>(size), sum);
    // Cuts off the label and looks for the rest, such as "5243201 bytes, fnv1a" and the sum, in
    // the record's text. A block that could not be locked fails.
    g_seen.bulk_ok = p && text.find(std::string(line).substr(std::strlen("  bulk block: "))) != std::string::npos;
    say("window:", std::string(line) + (g_seen.bulk_ok ? " (matches)" : " (DOES NOT MATCH)"));
    GlobalFree(bulk);
  }
  // The kind comes from the message's bytes, so it is checked before it is used as an index.
  if (kind <= PRNRELAY_KIND_BULK) g_seen.kinds[kind] = true;
  GlobalFree(block);  // every block the relay hands over belongs to the application
  quit_when_complete();
  return 0;
}

// Starts this executable again with the same arguments, as the driver side.
// Returns a waiter that reports its exit code.
std::thread start_driver_side(int argc, char** argv, const std::string& pipe, HWND window) {
  std::vector<std::string> args{prn::process::self_path()};
  args.insert(args.end(), argv + 1, argv + argc);
  prn::process::Options options;
  // Set for the child alone. The arguments are the same in both processes, so this variable is
  // what makes the child the driver side.
  options.environment.emplace_back(kRoleVariable, pipe);
  prn::process::Child child = prn::process::Child::start(args, options);
  // The thread takes over the Child, whose destructor would otherwise kill the process when this
  // function returns.
  return std::thread([child = std::move(child), window]() mutable {
    // A child that did not start counts as 127, which is not zero and so ends the message loop.
    const int code = child.valid() ? child.wait().value_or(127) : 127;
    PostMessageW(window, kDriverDone, static_cast<WPARAM>(code), 0);
  });
}

bool pipe_gone(const wstring& name) {
  for (int i = 0; i < 500; i++) {
    // An open that succeeds, or fails for another reason than a missing file, means the pipe is
    // still there. It is tried for about 5 seconds.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
    else if (GetLastError() == ERROR_FILE_NOT_FOUND)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int application(int argc, char** argv) {
  const int pid = prn::process::self_id();
  std::string pipe = "\\\\.\\pipe\\prnrelay-demo-" + std::to_string(pid);
  wstring wpipe = widen(pipe);

  // Auto-reset and unset at first: once set it stays so until a wait takes it, so the check after
  // the message loop does not come too late.
  HANDLE end_of_document = CreateEventW(nullptr, FALSE, FALSE, WSTR("Quorvane_EndDoc"));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_procedure;
  wc.lpszClassName = WSTR("prnrelay-demo");
  RegisterClassExW(&wc);
  // A message-only window is not shown but takes both sent and posted messages. It must exist
  // before the relay starts, which is given its handle.
  HWND window = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!window) {
    say("application:", "cannot create a window (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  if (WaitForPrnPipe(wpipe.c_str(), window, kRelayMessage) != 1) {
    say("application:", "WaitForPrnPipe refused to start");
    return 1;
  }
  say("application:", "relay listening on " + pipe);
  SetListeningPriority(THREAD_PRIORITY_ABOVE_NORMAL);

  std::thread waiter = start_driver_side(argc, argv, pipe, window);
  // A relay that never delivers must not hang the demo.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The condition covers a finish before the wait begins as well as a false wake-up. Giving up
    // is posted to the window because PostQuitMessage ends only the loop of the thread that calls
    // it.
    if (!finished.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) PostMessageW(window, kGiveUp, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  {
    // Set under the lock, so the change cannot fall between the watchdog's check and its sleep and
    // be missed.
    std::lock_guard lock(mutex);
    done = true;
  }
  // Without this the join below would last until the watchdog's 120 seconds were over.
  finished.notify_all();
  watchdog.join();
  waiter.join();
  int driver_exit = g_seen.driver_exit;
  say("application:", "driver side finished with exit code " + std::to_string(driver_exit));

  bool event_set = end_of_document && WaitForSingleObject(end_of_document, 5000) == WAIT_OBJECT_0;
  say("application:", std::string("event \"Quorvane_EndDoc\" ") + (event_set ? "was set" : "was NOT set"));

  EndWaitPrnPipe(wpipe.c_str());
  // The priority call is made only once the pipe is gone; both must hold for the relay to count as
  // stopped.
  bool stopped = pipe_gone(wpipe) && SetListeningPriority(0) == 0;
  say("application:", stopped ? "relay stopped, pipe closed" : "relay did NOT stop");

  // Anything still queued is ours to free.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  // Destroyed after the queue is emptied, because the window procedure is what frees the blocks in
  // queued messages.
  DestroyWindow(window);
  if (end_of_document) CloseHandle(end_of_document);

  std::string missing;
  for (int k = PRNRELAY_KIND_POSTED_FIRST; k <= PRNRELAY_KIND_BULK; k++)
    if (!g_seen.kinds[k]) missing += " " + std::to_string(k);
  if (!missing.empty()) say("application:", "missing kinds:" + missing);
  bool ok = g_seen.all_kinds() && g_seen.bulk_ok && event_set && stopped && driver_exit == 0;
  say("application:", ok ? "every kind delivered; done" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int prn_demo_main(int argc, char** argv) {
  if (const char* pipe = std::getenv(kRoleVariable)) return driver_side(widen(pipe));
  return application(argc, argv);
}
