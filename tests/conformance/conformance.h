// The conformance program: tables of Win32 calls run on both legs, one stable
// line per case ("pipes.byte_read_across_writes: r=1 n=4 data=\"abcd\""),
// compared with the lines Wine gave (expected/<area>.txt). See
// docs/conformance.md for the file format and how to refresh it.
//
// An area is one source file with a table of cases and, when it needs a peer
// process, a table of child modes; it registers itself at namespace scope:
//
//   const Case kCases[] = {{"byte_read_across_writes", byte_read_across_writes}, ...};
//   const ChildMode kChildren[] = {{"writer", writer_child}};
//   const AreaRegistration kArea{{"pipes", kCases, kChildren}};
//
// Lines hold results, last errors, counts and data; never handle values,
// pointers, process ids or times, so that they read the same on every run.
#pragma once

#include "handle.h"
#include "support/support.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace prn::conformance {

using test::W;
using test::wstring;
// Owners that close on every path (platform/handle.h).
using prn::unique_event;
using prn::unique_handle;
using prn::unique_hkey;
using prn::unique_pipe;
using prn::unique_thread;

struct Case {
  const char* name;
  void (*run)();
};

// A child mode runs in a process of its own ("--child <area>.<name> args...");
// its exit code is all the parent sees of it.
struct ChildMode {
  const char* name;
  int (*run)(int argc, char** argv);
};

struct Area {
  const char* name;
  std::span<const Case> cases;
  std::span<const ChildMode> children = {};
};

struct AreaRegistration {
  explicit AreaRegistration(const Area& area);
};

// ---- What a case prints --------------------------------------------------------
// The case's own line, "<area>.<case>: value".
void report(const std::string& value);
// A further line of the same case, "<area>.<case>.<step>: value".
void report(const std::string& step, const std::string& value);

// Fields, each one "key=value"; join() puts them on one line. Call the
// result formatters right after the call they describe: they read the last
// error of a failure.
std::string ok(BOOL result);            // "r=1" or "r=0 e=<last error>"
std::string handle(HANDLE h);           // "h=1" or "h=0 e=<last error>" (NULL and INVALID_HANDLE_VALUE fail)
std::string status(LONG code);          // "s=<code>", for calls that return their error
std::string wait(DWORD result);         // "w=signaled|abandoned|timeout|failed e=<last error>"
std::string num(const char* key, long long value);  // "key=value"
std::string data(const void* bytes, size_t size);   // data="..." with \xNN for anything unusual
inline std::string data(const std::string& bytes) { return data(bytes.data(), bytes.size()); }
std::string text(const WCHAR* chars, size_t count);  // text="..." of UTF-16 code units

template <typename... Fields>
std::string join(const Fields&... fields) {
  std::string out;
  for (const std::string& f : {std::string(fields)...}) {
    if (f.empty()) continue;
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// ---- Helpers for cases ---------------------------------------------------------
// A name no other case, run or process uses (pid and counter inside; never printed).
wstring unique_name(const std::string& tag);
wstring unique_pipe_name(const std::string& tag);
wstring upper_case(const wstring& text);  // ASCII letters only

// A thread made with CreateThread that runs fn; join() waits (by default up
// to the hang time-out) and answers whether it has ended; it may be called
// again, e.g. after a short join showed the thread still blocked.
class Thread {
 public:
  explicit Thread(std::function<void()> fn, DWORD flags = 0);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();
  bool join(DWORD timeout_ms = kHangMs);
  HANDLE get() const { return handle_; }

  static constexpr DWORD kHangMs = 20000;

 private:
  HANDLE handle_ = nullptr;
  bool ended_ = false;
};

// A peer process of this program in child mode "<area>.<mode>".
test::Process start_child(const std::string& mode, const std::vector<std::string>& args = {});
using test::arg;
using test::warg;

// How long a case waits to show that something stays blocked: short, and
// only "still blocked or not" is printed, never the time.
constexpr DWORD kBlockedMs = 200;

}  // namespace prn::conformance
