/*
 * Starts a second copy of the running executable and collects its exit code. start_self returns an
 * open process handle, or 0 on failure, and wait_for closes it, so a handle can be waited for
 * once.
 */
#include "process.h"

#include <windows.h>

namespace prn::demo {

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

intptr_t start_self(int argc, char** argv, const char* variable, const std::string& value) {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::string line = "\"";
  for (DWORD i = 0; i < n; i++) line += static_cast<char>(path[i]);
  line += "\"";
  // Quoted so that an argument with spaces stays one argument.
  for (int i = 1; i < argc; i++) line += std::string(" \"") + argv[i] + "\"";
  SetEnvironmentVariableA(variable, value.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child received its copy of the environment at creation; passing null removes the variable
  // here.
  SetEnvironmentVariableA(variable, nullptr);
  if (!started) return 0;
  CloseHandle(pi.hThread);
  return reinterpret_cast<intptr_t>(pi.hProcess);
}

int wait_for(intptr_t process) {
  HANDLE h = reinterpret_cast<HANDLE>(process);
  DWORD code = 1;
  WaitForSingleObject(h, INFINITE);
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return static_cast<int>(code);
}

}  // namespace prn::demo
