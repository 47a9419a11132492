// Enumerating a printer's numbered keys: its Save-As sets and Bates formats.
#include "settings/numbered.h"

#include "handle.h"
#include "settings/layout.h"
#include "settings/store.h"
#include "settings/text.h"

namespace prn::settings {
namespace {

// The longest value name the registry keeps, and its terminator; key names
// are far shorter.
constexpr DWORD kNameUnits = 16384;

bool is_digit(WCHAR c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// A name that reads as a number in some form: blanks around it, a sign,
// decimal digits or "0x" and hex digits.
bool looks_numbered(const WCHAR* name, uint32_t n) {
  uint32_t i = 0;
  while (i < n && name[i] == ' ') i++;
  while (n > i && name[n - 1] == ' ') n--;
  if (i < n && (name[i] == '+' || name[i] == '-')) i++;
  const bool hex = n - i > 2 && name[i] == '0' && (name[i + 1] == 'x' || name[i + 1] == 'X');
  if (hex) i += 2;
  if (i == n) return false;
  for (; i < n; i++)
    if (!is_digit(name[i], hex)) return false;
  return true;
}

// The number the operations reach this name by: only the decimal text they
// write themselves, which formats back to the same units.
bool canonical_number(const WCHAR* name, uint32_t n, int32_t& number) {
  if (n == 0 || n > text::kMaxDecimalUnits) return false;
  const int32_t v = text::parse_decimal(name, n);
  WCHAR back[text::kMaxDecimalUnits];
  if (text::decimal(v, back) != n) return false;
  for (uint32_t i = 0; i < n; i++)
    if (back[i] != name[i]) return false;
  number = v;
  return true;
}

bool group_key(const DriverDevMode* r, NumberedGroup group, WCHAR (&root)[save_as::kRootUnits],
               const WCHAR*& parent) {
  if (group == NumberedGroup::bates_formats) {
    parent = layout::kBatesKey;
    return text::Builder(root, save_as::kRootUnits).add(SettingsRootKey).ok();
  }
  parent = layout::kSaveAsKey;
  return save_as::read_root(r, root);
}

}  // namespace

void enumerate_numbered(const DriverDevMode* r, NumberedGroup group, NumberedVisit visit, void* context) {
  WCHAR root[save_as::kRootUnits], path[store::kPathUnits];
  const WCHAR* parent = nullptr;
  unique_hkey key;
  if (!r || !visit || !group_key(r, group, root, parent) || !store::full_path(r, root, parent, path) ||
      !store::open(path, KEY_READ, key))
    return;
  static_assert(kNameUnits * sizeof(WCHAR) <= 32768, "one name buffer on the stack");
  WCHAR name[kNameUnits];
  for (DWORD i = 0;; ++i) {
    DWORD n = kNameUnits;
    if (os::RegEnumKeyExW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!looks_numbered(name, n)) continue;
    WCHAR pattern[store::kPathUnits];
    // Only blanks, signs and digits follow "%s": nothing in it is a directive.
    if (!text::Builder(pattern, store::kPathUnits).add(parent).add(WCHAR('\\')).add(name, n).ok()) continue;
    NumberedKey k{name, false, 0, root, pattern};
    k.canonical = canonical_number(name, n, k.number);
    visit(context, k);
  }
}

void enumerate_value_names(const DriverDevMode* r, const NumberedKey& k, NameVisit visit, void* context) {
  WCHAR path[store::kPathUnits];
  unique_hkey key;
  if (!r || !visit || !store::full_path(r, k.root, k.pattern, path) || !store::open(path, KEY_READ, key)) return;
  WCHAR name[kNameUnits];
  for (DWORD i = 0;; ++i) {
    DWORD n = kNameUnits;
    if (os::RegEnumValueW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    name[n < kNameUnits ? n : kNameUnits - 1] = 0;
    visit(context, name);
  }
}

int read_numbered_value(const DriverDevMode* r, const NumberedKey& k, const WCHAR* value_name, void* buffer,
                        DWORD* size, DWORD* type) {
  return store::read(r, k.root, k.pattern, value_name, buffer, size, type);
}

}  // namespace prn::settings
