/*
 * Starts a program on Windows with its three standard streams on files. spawn() quotes the
 * arguments into one command line, opens the files with inheritable handles, and closes its own
 * copies once the child has been created. The process handle it returns belongs to the caller.
 */
#include "tool/run.h"

#include "support/support.h"

namespace prn::test::tool::leg {
namespace {

// One argument as CommandLineToArgvW reads it back.
void append_quoted(wstring& line, const wstring& arg) {
  line += L'"';
  // Backslashes are held back until the next character shows whether they need doubling: before a
  // quote, one becomes three, two that stand for it and one for the quote.
  size_t backslashes = 0;
  for (WCHAR c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so trailing backslashes are doubled or the last would escape it.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

HANDLE open_inheritable(const std::string& path, bool write) {
  // TRUE makes the handle inheritable; without it the child could not use it as a stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(W(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

intptr_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
               const std::string& err) {
  wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, W(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = open_inheritable(in, false);
  si.hStdOutput = open_inheritable(out, true);
  si.hStdError = open_inheritable(err, true);
  PROCESS_INFORMATION pi{};
  // line.data() is passed because CreateProcessW may write to the command line and so needs a
  // mutable buffer.
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) return 0;
  CloseHandle(pi.hThread);
  return reinterpret_cast<intptr_t>(pi.hProcess);
}

// Console control events do not reach a process without a console of its own
// under Wine; the interrupt test is native only.
void interrupt(intptr_t) {}

}  // namespace prn::test::tool::leg
