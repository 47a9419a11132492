// Security descriptors in their string form (SDDL), as far as this layer's
// callers write them: owner, group and a DACL of allow and deny entries for
// well-known accounts, with generic, file or numeric rights.
//
// The descriptor is checked and kept in a block of its own that LocalFree
// gives back. It grants nothing here: every pipe and event lives in the
// user's own 0700 directory, which no other user can reach at all.
#include "handle_table.h"
#include "shared.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace prn::posix {
namespace {

constexpr uint64_t kMagic = 0x5344444c424c4f42ull;  // marks our blocks for LocalFree

struct Descriptor {
  uint64_t magic;
  size_t length;  // code units of the text, which follows
};

// The two-letter accounts SDDL names, as Windows' string form has them.
constexpr const char* kAccounts[] = {"SY", "BA", "BU", "BG", "AU", "AN", "WD", "OW", "CO", "CG",
                                     "LS", "NS", "IU", "NU", "SU", "AC", "RC", "PS", "ED"};
constexpr const char* kRights[] = {"GA", "GR", "GW", "GX", "FA", "FR", "FW", "FX", "RC", "SD", "WD", "WO"};

bool one_of(const WCHAR* at, size_t n, const char* const* table, size_t count) {
  if (n != 2) return false;
  for (size_t i = 0; i < count; i++)
    if (at[0] == WCHAR(table[i][0]) && at[1] == WCHAR(table[i][1])) return true;
  return false;
}

bool is_hex_number(const WCHAR* at, size_t n) {
  if (n < 3 || at[0] != u'0' || (at[1] != u'x' && at[1] != u'X')) return false;
  for (size_t i = 2; i < n; i++) {
    WCHAR c = at[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

bool is_sid(const WCHAR* at, size_t n) {
  if (one_of(at, n, kAccounts, sizeof kAccounts / sizeof *kAccounts)) return true;
  // S-1-<authority>-<sub>...: digits and dashes after the prefix.
  if (n < 5 || at[0] != u'S' || at[1] != u'-') return false;
  for (size_t i = 2; i < n; i++)
    if (!((at[i] >= u'0' && at[i] <= u'9') || at[i] == u'-')) return false;
  return true;
}

bool is_rights(const WCHAR* at, size_t n) {
  if (is_hex_number(at, n)) return true;
  if (n == 0 || n % 2) return false;
  for (size_t i = 0; i < n; i += 2)
    if (!one_of(at + i, 2, kRights, sizeof kRights / sizeof *kRights)) return false;
  return true;
}

// One "(type;flags;rights;object;inherited object;account)".
bool is_ace(const WCHAR* at, size_t n) {
  const WCHAR* field[6];
  size_t length[6];
  size_t f = 0, start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i < n && at[i] != u';') continue;
    if (f == 6) return false;
    field[f] = at + start;
    length[f] = i - start;
    f++;
    start = i + 1;
  }
  if (f != 6) return false;
  bool type = length[0] == 1 && (field[0][0] == u'A' || field[0][0] == u'D');
  return type && length[1] == 0 && is_rights(field[2], length[2]) && length[3] == 0 && length[4] == 0 &&
         is_sid(field[5], length[5]);
}

// The DACL after "D:": flags, then entries in parentheses.
bool is_dacl(const WCHAR* at, size_t n) {
  size_t i = 0;
  while (i < n && at[i] != u'(') {
    if (at[i] == u'P') i++;
    else if (i + 1 < n && at[i] == u'A' && (at[i + 1] == u'I' || at[i + 1] == u'R')) i += 2;
    else return false;
  }
  while (i < n) {
    if (at[i] != u'(') return false;
    size_t close = i + 1;
    while (close < n && at[close] != u')') close++;
    if (close == n || !is_ace(at + i + 1, close - i - 1)) return false;
    i = close + 1;
  }
  return true;
}

// Sections "O:", "G:", "D:", each running up to the next section's letter.
bool is_descriptor(const WCHAR* text, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (i + 1 >= n || text[i + 1] != u':') return false;
    WCHAR kind = text[i];
    size_t end = i + 2;
    while (end < n && !(end + 1 < n && text[end + 1] == u':' && (text[end] == u'O' || text[end] == u'G' ||
                                                                  text[end] == u'D' || text[end] == u'S')))
      end++;
    const WCHAR* body = text + i + 2;
    size_t length = end - i - 2;
    bool good = (kind == u'O' || kind == u'G') ? is_sid(body, length) : kind == u'D' && is_dacl(body, length);
    if (!good) return false;
    i = end;
  }
  return true;
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (!text || !descriptor) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if (revision != SDDL_REVISION_1) return fail(ERROR_UNKNOWN_REVISION), FALSE;
  size_t n = 0;
  while (text[n]) n++;
  if (!is_descriptor(text, n)) return fail(ERROR_INVALID_ACL), FALSE;
  size_t bytes = sizeof(Descriptor) + n * sizeof(WCHAR);
  auto* d = static_cast<Descriptor*>(std::malloc(bytes));
  if (!d) return fail(ERROR_NOT_ENOUGH_MEMORY), FALSE;
  d->magic = kMagic;
  d->length = n;
  std::memcpy(d + 1, text, n * sizeof(WCHAR));
  *descriptor = d;
  if (size) *size = static_cast<ULONG>(bytes);
  return TRUE;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  auto* d = static_cast<Descriptor*>(memory);
  if (d->magic != kMagic) return fail(ERROR_INVALID_HANDLE), memory;
  d->magic = 0;
  std::free(d);
  return nullptr;
}

}  // extern "C"
