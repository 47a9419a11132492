#include "support/support.h"

#include <string>

namespace prn::test::sys {

std::string self_path() {
  WCHAR path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return U8(wstring(path, n));
}

int pid() { return static_cast<int>(GetCurrentProcessId()); }

intptr_t spawn(const std::vector<std::string>& argv) {
  wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += L'"';
    line += W(a);
    line += L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  return reinterpret_cast<intptr_t>(pi.hProcess);
}

int wait(intptr_t process, int timeout_ms) {
  HANDLE h = reinterpret_cast<HANDLE>(process);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  return static_cast<int>(code);
}

void kill(intptr_t process) { TerminateProcess(reinterpret_cast<HANDLE>(process), 137); }
void close(intptr_t process) { CloseHandle(reinterpret_cast<HANDLE>(process)); }

// Under Wine the prefix is thrown away after the run; tests keep apart by
// unique pipe, event and printer names.
void begin_isolation(const std::string&) {}
void end_isolation() {}

}  // namespace prn::test::sys
