/*
 * Gathers the lines that cases produce and turns call results into stable text. Static
 * AreaRegistration objects fill the area list; the runner then sets a key with begin_case, runs
 * the case, whose report calls append lines under that key, and collects them with take_lines. Key
 * and lines are plain globals without a lock, so report belongs on the thread that runs the case.
 * Failure texts read GetLastError when formatted, so format a result before making another call.
 */
#include "conformance/runner.h"

#include <cstdio>
#include <utility>

namespace prn::conformance {

namespace detail {
namespace {
std::string g_case;
std::vector<Line> g_lines;
}  // namespace

// Built on first use, so registrations made during static initialization find a live vector
// whatever order the source files initialize in.
std::vector<Area>& areas() {
  static std::vector<Area> all;
  return all;
}
void begin_case(const std::string& key) { g_case = key; }
// Empties the list while returning it, so the next area starts without old lines.
std::vector<Line> take_lines() { return std::exchange(g_lines, {}); }
}  // namespace detail

AreaRegistration::AreaRegistration(const Area& area) { detail::areas().push_back(area); }

void report(const std::string& value) { detail::g_lines.push_back({detail::g_case, value}); }
void report(const std::string& step, const std::string& value) {
  detail::g_lines.push_back({detail::g_case + "." + step, value});
}

// ---- formatters ----------------------------------------------------------------
namespace {
std::string error_field() { return "e=" + std::to_string(GetLastError()); }
}  // namespace

std::string ok(BOOL result) { return result ? "r=1" : "r=0 " + error_field(); }

std::string handle(HANDLE h) {
  // Both failure values count, since CreateEventW returns null but CreateFileW returns
  // INVALID_HANDLE_VALUE.
  return h && h != INVALID_HANDLE_VALUE ? "h=1" : "h=0 " + error_field();
}

std::string status(LONG code) { return "s=" + std::to_string(code); }

std::string wait(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0: return "w=signaled";
    case WAIT_ABANDONED: return "w=abandoned";
    case WAIT_TIMEOUT: return "w=timeout";
    case WAIT_FAILED: return "w=failed " + error_field();
    default: return "w=" + std::to_string(result);
  }
}

std::string num(const char* key, long long value) { return std::string(key) + "=" + std::to_string(value); }

namespace {
// Printable ASCII stays as it is, apart from the characters that would make
// a line ambiguous to read back ('"', '\\', '#').
void escape(std::string* out, unsigned value, bool wide) {
  if (value >= 0x20 && value < 0x7f && value != '"' && value != '\\' && value != '#') {
    *out += static_cast<char>(value);
    return;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, wide ? "\\u%04x" : "\\x%02x", value);
  *out += buf;
}
constexpr size_t kShown = 64;  // longer data: its start and how much more there was
}  // namespace

std::string data(const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string out = "data=\"";
  for (size_t i = 0; i < size && i < kShown; i++) escape(&out, p[i], false);
  out += '"';
  // For 70 bytes the first 64 are shown, then +6.
  if (size > kShown) out += "+" + std::to_string(size - kShown);
  return out;
}

std::string text(const WCHAR* chars, size_t count) {
  std::string out = "text=\"";
  for (size_t i = 0; i < count && i < kShown; i++) escape(&out, static_cast<uint16_t>(chars[i]), true);
  out += '"';
  if (count > kShown) out += "+" + std::to_string(count - kShown);
  return out;
}

// ---- helpers -------------------------------------------------------------------
wstring unique_name(const std::string& tag) { return test::unique_name("cf-" + tag); }
wstring unique_pipe_name(const std::string& tag) { return test::unique_pipe_name("cf-" + tag); }

wstring upper_case(const wstring& text) {
  wstring out = text;
  for (WCHAR& ch : out)
    if (ch >= u'a' && ch <= u'z') ch = static_cast<WCHAR>(ch - u'a' + u'A');
  return out;
}

namespace {
DWORD WINAPI run_function(LPVOID parameter) {
  auto* fn = static_cast<std::function<void()>*>(parameter);
  (*fn)();
  delete fn;
  return 0;
}
}  // namespace

// The function moves to the heap because the constructor can return before the thread runs it.
// run_function deletes it; the constructor does so only when no thread was created.
Thread::Thread(std::function<void()> fn, DWORD flags) {
  auto* owned = new std::function<void()>(std::move(fn));
  handle_ = CreateThread(nullptr, 0, run_function, owned, flags, nullptr);
  if (!handle_) delete owned;
}

// Joining here keeps locals captured by reference alive while the thread uses them, provided they
// are declared before the Thread and the wait does not time out.
Thread::~Thread() { join(); }

bool Thread::join(DWORD timeout_ms) {
  // After a successful join, further calls return true without waiting.
  if (!handle_) return ended_;
  bool ended = WaitForSingleObject(handle_, timeout_ms) == WAIT_OBJECT_0;
  if (!ended) return false;  // left open: the watchdog names the hung case
  CloseHandle(handle_);
  handle_ = nullptr;
  ended_ = true;
  return true;
}

test::Process start_child(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--child", mode};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::Process::start_self(argv);
}

}  // namespace prn::conformance
