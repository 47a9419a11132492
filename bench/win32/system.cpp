// The Windows leg's processes and process figures. Wine gives every run a
// throw-away prefix, so there is nothing to isolate.
#include "bench/support.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace prn::bench {

void isolate() {}

namespace sys {

int pid() { return static_cast<int>(GetCurrentProcessId()); }

std::string self_path() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

intptr_t spawn(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "\"" : " \"") + a + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  return reinterpret_cast<intptr_t>(pi.hProcess);
}

bool wait(intptr_t process, int timeout_ms, int* code) {
  HANDLE h = reinterpret_cast<HANDLE>(process);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return false;
  DWORD exit_code = 0;
  GetExitCodeProcess(h, &exit_code);
  CloseHandle(h);
  *code = static_cast<int>(exit_code);
  return true;
}

void kill(intptr_t process) {
  HANDLE h = reinterpret_cast<HANDLE>(process);
  TerminateProcess(h, 9);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
}

}  // namespace sys

uint64_t process_cpu_ns() {
  FILETIME c, e, k, u;
  if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) return 0;
  auto t = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (t(k) + t(u)) * 100;
}

uint64_t process_memory_bytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? pmc.WorkingSetSize : 0;
}

int process_thread_count() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == self) n++;
  CloseHandle(snap);
  return n;
}

}  // namespace prn::bench
