// The tool's services on Windows.
#include "tool.h"

#include <cstdio>
#include <io.h>
#include <shellapi.h>

namespace prn::tool {

std::string error_text(DWORD error) {
  WCHAR* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
  std::string out = n ? narrow(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "Unknown error." : out;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
void (*g_stop)() = nullptr;
volatile LONG g_stopping = 0;

// The system calls this on a thread of its own.
BOOL WINAPI console_handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (InterlockedExchange(&g_stopping, 1) == 0 && g_stop) g_stop();
  return TRUE;
}
}  // namespace

void on_interrupt(void (*stop)()) {
  g_stop = stop;
  SetConsoleCtrlHandler(console_handler, TRUE);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The tool writes UTF-8; a console shows it as such only when told.
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  WCHAR** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    size_t n = 0;
    while (wide[i][n]) ++n;
    out.push_back(narrow(wide[i], n));
  }
  LocalFree(wide);
  return out;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error) {
  const wstring target = widen(path);
  const wstring temporary = widen(path + ".tmp-" + std::to_string(process_id()));
  HANDLE f = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    error = "cannot create " + path + ": error " + std::to_string(GetLastError()) + ": " + error_text(GetLastError());
    return false;
  }
  bool ok = true;
  for (size_t at = 0; ok && at < size;) {
    DWORD chunk = static_cast<DWORD>(size - at < (1u << 30) ? size - at : (1u << 30)), written = 0;
    ok = WriteFile(f, data + at, chunk, &written, nullptr) && written == chunk;
    at += chunk;
  }
  ok = FlushFileBuffers(f) && ok;
  CloseHandle(f);
  if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = GetLastError();
    DeleteFileW(temporary.c_str());
    error = "cannot write " + path + ": error " + std::to_string(e) + ": " + error_text(e);
    return false;
  }
  return true;
}

StoreTrouble store_trouble() { return {}; }

}  // namespace prn::tool
