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
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

namespace {
void (*g_stop)(int) = nullptr;
volatile LONG g_stopping = 0;

// The system calls this on a thread of its own.
BOOL WINAPI console_handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (InterlockedExchange(&g_stopping, 1) == 0 && g_stop) g_stop(130);  // as cmd and the shells count Ctrl-C
  return TRUE;
}
}  // namespace

void on_interrupt(void (*stop)(int)) {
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

void binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::string file_problem(const std::string& path, Replace replace) {
  const wstring target = widen(path);
  const std::string refused = "will not replace " + path + ": it is ";
  // Opened for its attributes only, never through a link.
  HANDLE f = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(f) == FILE_TYPE_DISK;
    const bool known = disk && GetFileInformationByHandle(f, &info);
    CloseHandle(f);
    if (!disk) return refused + "a device, not a regular file";
    if (!known) return "cannot write " + path;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refused + "a directory, not a regular file";
    const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (replace == Replace::nothing) return "will not replace " + path + ": it exists";
    if (link && replace != Replace::file_or_link) return refused + "a link, not a regular file";
    return {};
  }
  const DWORD e = GetLastError();
  if (e == ERROR_PATH_NOT_FOUND) return "cannot write " + path + ": its directory does not exist";
  if (e != ERROR_FILE_NOT_FOUND)
    return "cannot write " + path + ": error " + std::to_string(e) + ": " + error_text(e);
  return {};
}

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error,
                           Replace how) {
  const bool replace = how != Replace::nothing;
  const wstring target = widen(path);
  wstring temporary;
  HANDLE f = INVALID_HANDLE_VALUE;
  // CREATE_NEW: a file or link already there under the name is never used.
  for (int attempt = 0; attempt < 8 && f == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = temporary_name(path);
    f = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    error = "cannot create a temporary file beside " + path + ": error " + std::to_string(e) + ": " + error_text(e);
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
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), flags)) {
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

std::string where_things_live() {
  return "Where things live:\n"
         "  settings   the registry, below HKEY_CURRENT_USER\\SOFTWARE\\Quorvane Software LLC\n"
         "  pipes      the system's, \\\\.\\pipe\\NAME\n";
}

}  // namespace prn::tool
