/*
 * Starts, awaits and ends child processes on Windows, and reads this process's own figures from
 * the system. Child::start() joins the arguments into one quoted command line, opens the
 * redirected streams as inheritable files and keeps the process handle. That handle stays open
 * until wait() sees the end of the process and closes it; kill() relies on wait() for the same.
 * Text is UTF-8 at the interface and UTF-16 in the system calls.
 */
#include "tools/common/process.h"

#include "tools/common/utf.h"

#include <cwchar>
#include <mutex>

#include <psapi.h>
#include <tlhelp32.h>

namespace prn::process {
namespace {

using wstring = std::basic_string<WCHAR>;

// One argument as CommandLineToArgvW and the C runtime read it back: quotes
// escaped, and backslashes doubled only where a quote follows them.
void append_quoted(wstring& line, const wstring& arg) {
  line += L'"';
  // Counts the backslashes seen but not yet written, as their number in the output depends on what
  // follows them.
  size_t backslashes = 0;
  for (WCHAR c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, one backslash becomes three: two that read back as one, and one that escapes
    // the quote. Before other characters the run is written unchanged.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

wstring wide(const std::string& text) { return utf::to_utf16(text); }

// Compares without regard to ASCII case, as Windows treats variable names: setting PATH replaces
// an entry that begins "Path=".
bool same_name(const WCHAR* entry, const wstring& name) {
  for (size_t i = 0; i < name.size(); i++) {
    WCHAR a = entry[i], b = name[i];
    if (!a) return false;
    if (a >= L'a' && a <= L'z') a = static_cast<WCHAR>(a - 32);
    if (b >= L'a' && b <= L'z') b = static_cast<WCHAR>(b - 32);
    if (a != b) return false;
  }
  // In bounds, because the loop met no null within the name's length; at worst this reads the
  // entry's own null.
  return entry[name.size()] == L'=';
}

// This process's environment block with the given variables set.
wstring child_environment(const Options& options) {
  std::vector<std::pair<wstring, wstring>> set;
  for (const auto& [name, value] : options.environment) set.emplace_back(wide(name), wide(value));
  wstring block;
  if (WCHAR* env = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated entries closed by an empty one, so each step goes one
    // past the entry's null.
    for (const WCHAR* e = env; *e; e += wcslen(e) + 1) {
      bool replaced = false;
      for (const auto& entry : set) replaced |= same_name(e, entry.first);
      // The extra unit copies the terminating null along with the entry.
      if (!replaced) block.append(e, wcslen(e) + 1);
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : set) {
    block += name + L"=" + value;
    block += L'\0';
  }
  // The empty entry that closes the block; without it the reader would run past the end.
  block += L'\0';
  return block;
}

HANDLE open_stream(const std::string& path, bool output) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return CreateFileW(wide(path).c_str(), output ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inheritable, output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// A running executable's file cannot be replaced on Windows.
std::string self_program() { return self_path(); }

std::string self_path() {
  wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and its length reported as the buffer's size, so only a
    // smaller result is whole.
    if (n < path.size()) return utf::to_utf8(path.data(), n);
    path.resize(path.size() * 2);
  }
}

int self_id() { return static_cast<int>(GetCurrentProcessId()); }

Child Child::start(const std::vector<std::string>& argv, const Options& options) {
  Child child;
  if (argv.empty()) return child;
  wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(a));
  }
  // Children inherit every inheritable handle: one start at a time, so that
  // no child takes the files opened for another started meanwhile.
  static std::mutex starting;
  // Held until return, so the files opened below are closed again before another start can create
  // a child.
  std::lock_guard lock(starting);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE opened[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  const std::string* paths[3] = {&options.stdin_path, &options.stdout_path, &options.stderr_path};
  const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool redirected = false, prepared = true;
  for (int i = 0; i < 3; i++) {
    if (paths[i]->empty()) continue;
    redirected = true;
    opened[i] = open_stream(*paths[i], i > 0);
    // One file that will not open prevents the start, but the loop goes on and whatever was opened
    // is closed below.
    prepared &= opened[i] != INVALID_HANDLE_VALUE;
  }
  if (redirected) {
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* streams[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
    // The flag applies to all three streams at once, so those without a path must be given this
    // process's own handles.
    for (int i = 0; i < 3; i++) *streams[i] = opened[i] != INVALID_HANDLE_VALUE ? opened[i] : GetStdHandle(standard[i]);
  }
  wstring environment;
  if (!options.environment.empty()) environment = child_environment(options);
  PROCESS_INFORMATION pi{};
  // Handles are inherited so that the child writes to this process's own
  // streams, or to the files opened for it above.
  if (prepared && CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                                 environment.empty() ? nullptr : environment.data(), nullptr, &si, &pi)) {
    // The thread handle is not needed; the process handle passes to the Child, which must close
    // it.
    CloseHandle(pi.hThread);
    child.handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
  // The child has inherited its own handles by now, and these copies would otherwise keep the
  // files open here.
  for (HANDLE h : opened)
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return child;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (!handle_) return std::nullopt;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // INFINITE is the largest DWORD. A longer finite time-out is held one below it, so that it
  // neither wraps to a short wait nor becomes an endless one, and a negative one becomes a single
  // look.
  const DWORD ms = timeout == forever ? INFINITE
                   : timeout.count() >= static_cast<long long>(INFINITE) ? INFINITE - 1
                   : timeout.count() < 0 ? 0
                                          : static_cast<DWORD>(timeout.count());
  // On a time-out the handle stays open and owned, so the caller can wait again or kill.
  if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  const bool known = GetExitCodeProcess(h, &code) != FALSE;
  CloseHandle(h);
  handle_ = 0;
  return known ? static_cast<int>(code) : -1;
}

void Child::kill() {
  if (!handle_) return;
  // The code equals what the POSIX leg reports for SIGKILL, 128 + 9. Termination is only begun by
  // this call, so wait() must follow to see it through and close the handle.
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
  wait();
}

int thread_count() {
  // A thread snapshot covers the whole system, whatever process id is given, so the loop picks out
  // this process's threads by their owner.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  // Thread32First() fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  int n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) n++;
  CloseHandle(snapshot);
  return n;
}

long long resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long long>(counters.WorkingSetSize);
}

uint64_t cpu_ns() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // The times count units of 100 nanoseconds: 150000 of them make 15000000 ns, or 15 ms.
  return (ticks(kernel) + ticks(user)) * 100;
}

size_t page_size() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace prn::process
