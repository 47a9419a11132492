// Pipe name parsing and normalisation.
#include "pipe_name.h"
#include "shared.h"

#include <cstdint>

namespace prn::posix {
namespace {

constexpr size_t kPrefixChars = 9;       // "\\.\pipe\"
constexpr size_t kMaxPathChars = 32767;  // the most a Win32 path can hold

enum class NameError { none, missing, not_pipe, empty, too_long };

// The name as Win32 makes it of a "\\.\" path before the lookup (Wine's
// collapse_path, as Windows does it): '/' is '\', runs of '\' are one, "."
// and ".." components go, a dot that ends a directory component goes, and so
// do the dots and spaces that end the name. The first `mark` characters stay.
void collapse(u16string& p, size_t mark) {
  for (WCHAR& c : p)
    if (c == u'/') c = u'\\';
  size_t w = mark > 1 ? mark : 1;
  for (size_t r = w; r < p.size(); r++)
    if (p[r] != u'\\' || p[w - 1] != u'\\') p[w++] = p[r];
  p.resize(w);
  size_t i = mark;
  while (i < p.size()) {
    const size_t n = p.size();
    if (p[i] == u'.') {
      if (i + 1 < n && p[i + 1] == u'\\') {  // ".\"
        p.erase(i, 2);
        continue;
      }
      if (i + 1 == n) {  // a final "." goes with the separator before it
        p.resize(i > mark ? i - 1 : i);
        i = p.size();
        continue;
      }
      if (p[i + 1] == u'.' && (i + 2 == n || p[i + 2] == u'\\')) {  // "..": the component before it goes too
        size_t start = i;
        if (i > mark) {
          start--;
          while (start > mark && p[start - 1] != u'\\') start--;
          if (i + 2 == n && start > mark) start--;
        }
        if (i + 2 == n) {
          p.resize(start);
          i = start;
        } else {
          p.erase(start, i + 3 - start);
          i = start;
        }
        continue;
      }
    }
    while (i < p.size() && p[i] != u'\\') i++;
    if (i < p.size()) {
      if (i > mark && p[i - 1] == u'.')
        p.erase(i - 1, 1);  // i now points past the separator
      else
        i++;
    }
  }
  while (i > mark && (p[i - 1] == u' ' || p[i - 1] == u'.')) i--;
  p.resize(i);
}

NameError parse_name(LPCWSTR name, PipeName* out) {
  if (!name || !name[0]) return NameError::missing;
  size_t length = 0;
  while (name[length])
    if (++length > kMaxPathChars) return NameError::too_long;
  u16string path(name, length);
  // Only "\\.\" paths are normalised; both separators start one.
  auto sep = [](WCHAR c) { return c == u'\\' || c == u'/'; };
  if (length < 4 || !sep(path[0]) || !sep(path[1]) || path[2] != u'.' || !sep(path[3])) return NameError::not_pipe;
  collapse(path, 4);
  static const char prefix[] = "\\\\.\\PIPE\\";
  if (path.size() < kPrefixChars) return NameError::not_pipe;
  for (size_t i = 0; i < kPrefixChars; i++)
    if (upcase(path[i]) != static_cast<WCHAR>(prefix[i])) return NameError::not_pipe;
  const size_t n = path.size() - kPrefixChars;
  if (n > kMaxPipeNameChars) return NameError::too_long;
  if (n == 0) return NameError::empty;
  out->folded.resize(n);
  // Two independent 64-bit FNV-1a hashes; a client also compares the full
  // name with the one the name's state holds, so a collision can only refuse
  // a name, never join two.
  uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
  for (size_t i = 0; i < n; i++) {
    WCHAR c = upcase(path[kPrefixChars + i]);
    out->folded[i] = c;
    for (int b = 0; b < 2; b++) {
      uint8_t byte = static_cast<uint8_t>(c >> (8 * b));
      h1 = (h1 ^ byte) * 0x100000001b3ull;
      h2 = (h2 ^ byte) * 0x00000100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
  }
  static const char digits[] = "0123456789abcdef";
  out->stem = "pipe-";
  for (uint64_t h : {h1, h2})
    for (int shift = 60; shift >= 0; shift -= 4) out->stem += digits[(h >> shift) & 15];
  return NameError::none;
}

}  // namespace

DWORD check_pipe_name(LPCWSTR name, PipeName* out, const NameErrors& errors) {
  switch (parse_name(name, out)) {
    case NameError::none: return 0;
    case NameError::missing: return errors.missing;
    case NameError::not_pipe: return errors.not_pipe;
    case NameError::empty: return errors.empty;
    case NameError::too_long: break;
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace prn::posix
