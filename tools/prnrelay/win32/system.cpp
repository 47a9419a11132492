// The tool's services on Windows.
// rand_s, for temporary names nobody can guess.
#define _CRT_RAND_S
#include "tool.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace prn::tool {

std::string error_text(DWORD error) {
  WCHAR* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a new buffer's address through the cast
  // pointer. IGNORE_INSERTS leaves sequences such as %1 in the text, since no arguments are passed
  // to fill them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
  std::string out = n ? narrow(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // A code the system has no text for leaves n at 0 and ends up here, so callers get a non-empty
  // line either way.
  return out.empty() ? "Unknown error." : out;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
void (*g_stop)() = nullptr;
volatile LONG g_stopping = 0;

// The system calls this on a thread of its own.
BOOL WINAPI console_handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // The exchange returns the old value, so only the first event finds 0 and runs g_stop. Later
  // ones still return TRUE, which keeps the default handler from ending the process during the
  // stop.
  if (InterlockedExchange(&g_stopping, 1) == 0 && g_stop) g_stop();
  return TRUE;
}
}  // namespace

void on_interrupt(void (*stop)()) {
  // Set before the handler is registered, because an event can arrive on another thread as soon as
  // it is.
  g_stop = stop;
  SetConsoleCtrlHandler(console_handler, TRUE);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The tool writes UTF-8; a console shows it as such only when told.
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  WCHAR** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line cannot be split, the arguments are passed on as main() got them,
  // without conversion.
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    size_t n = 0;
    while (wide[i][n]) ++n;
    out.push_back(narrow(wide[i], n));
  }
  // The pointers and the strings they point to share one block, so a single free releases them
  // all.
  LocalFree(wide);
  return out;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

// Text mode would also take a 0x1A byte as end of file and cut binary input short.
void binary_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

bool read_hidden_line(const std::string& prompt, std::string& out) {
  // Echo goes off before the prompt shows, so nothing typed after it is seen.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // This fails when standard input is not a console; the mode is then neither changed nor
  // restored.
  const bool quiet = GetConsoleMode(in, &saved) != 0;
  if (quiet) SetConsoleMode(in, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  wstring line;
  bool got = false;
  WCHAR c = 0;
  DWORD n = 0;
  while (ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1) {
    // Set before the newline test, so an empty line returns true with empty text.
    got = true;
    if (c == L'\n') break;
    if (c != L'\r') line.push_back(c);
  }
  if (quiet) SetConsoleMode(in, saved);
  std::fputc('\n', stderr);
  out = narrow(line);
  return got;
}

namespace {
// A name nobody can guess beside the target.
wstring temporary_name(const std::string& path) {
  unsigned int r[2] = {};
  for (unsigned int& v : r) rand_s(&v);
  char suffix[32];
  // Five characters plus sixteen hex digits make 21, well within the buffer.
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", r[0], r[1]);
  return widen(path + suffix);
}
}  // namespace

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error,
                           bool replace) {
  const wstring target = widen(path);
  wstring temporary;
  HANDLE f = INVALID_HANDLE_VALUE;
  // CREATE_NEW: a file or link already there under the name is never used.
  for (int attempt = 0; attempt < 8 && f == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = temporary_name(path);
    f = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another try with a new name. Any other error ends the loop
    // with its code still there for the message below.
    if (f == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    error = "cannot create a temporary file beside " + path + ": error " + std::to_string(e) + ": " + error_text(e);
    return false;
  }
  bool ok = true;
  for (size_t at = 0; ok && at < size;) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. With size 0 the loop is skipped and an empty file is put in place.
    DWORD chunk = static_cast<DWORD>(size - at < (1u << 30) ? size - at : (1u << 30)), written = 0;
    ok = WriteFile(f, data + at, chunk, &written, nullptr) && written == chunk;
    at += chunk;
  }
  ok = FlushFileBuffers(f) && ok;
  // The handle was opened without sharing, so it must be closed before the file can be renamed.
  CloseHandle(f);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), flags)) {
    // Read before DeleteFileW, which can overwrite the last error.
    const DWORD e = GetLastError();
    DeleteFileW(temporary.c_str());
    const bool taken = !replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS);
    error = (taken ? "will not replace " : "cannot write ") + path + ": error " + std::to_string(e) + ": " +
            error_text(e);
    return false;
  }
  return true;
}

StoreTrouble store_trouble() { return {}; }

}  // namespace prn::tool
