// Bates numbering formats: each format's values in the subkey named by its
// index below "<printer>\BatesNumbering", and "Number of Formats" beside
// those subkeys. The store keeps any value name a caller gives.
#include "settings/direct_value.h"
#include "settings/groups.h"
#include "settings/layout.h"
#include "settings/store.h"
#include "settings/text.h"

using namespace prn::settings;

namespace {

// The getter answers at most this many characters.
constexpr DWORD kTextMax = 1024;

// "%s\BatesNumbering\<index>", or "%s\BatesNumbering" for the count, whose
// name counts in any letter case.
constexpr uint32_t kPatternUnits = 32;
bool bates_key(int32_t index, const WCHAR* name, WCHAR (&pattern)[kPatternUnits]) {
  text::Builder key(pattern, kPatternUnits);
  key.add(layout::kBatesKey);
  if (!text::equals_nocase(name, text::length(name), layout::kBatesFormatCount))
    key.add(WCHAR('\\')).add_decimal(index);
  return key.ok();
}

bool usable_args(const DriverDevMode* record, int32_t index, const WCHAR* name) {
  return record && index >= 0 && name && name[0];
}

}  // namespace

extern "C" int SetBatesFormatValue(const DriverDevMode* record, int32_t index, const WCHAR* name, const WCHAR* text) {
  WCHAR pattern[kPatternUnits];
  if (!usable_args(record, index, name) || !text || !text[0] || !bates_key(index, name, pattern)) return 0;
  DWORD length = text::length_within(text, kTextMax + 1);
  if (length > kTextMax) return 0;  // could be stored, but never read back
  return store::write_value(record, SettingsRootKey, pattern, name, REG_SZ, text, length * sizeof(WCHAR));
}

extern "C" int GetBatesFormatValue(const DriverDevMode* record, int32_t index, const WCHAR* name, WCHAR* buffer,
                                   DWORD* capacity) {
  WCHAR pattern[kPatternUnits];
  if (!usable_args(record, index, name) || !buffer || !capacity || !bates_key(index, name, pattern)) return 0;
  WCHAR text[kTextMax + 1];
  DWORD length = 0;
  if (!direct::read_text(record, pattern, name, text, kTextMax, &length)) return 0;
  if (*capacity < length + 1) {  // counted in characters here, not bytes
    *capacity = length + 1;
    return 0;
  }
  text::copy_units(buffer, text, length + 1);
  return 1;
}
