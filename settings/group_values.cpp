// The generic operations of list entries, program texts and the hex
// password, and every operation of the rows that use them.
#include "settings/group_values.h"

#include "settings/groups.h"
#include "settings/text.h"

namespace prn::settings::values {
namespace {

// "Printer " and the longest number, "-2147483647" or "2147483648".
constexpr uint32_t kEntryNameUnits = 32;

bool entry_name(const WCHAR* prefix, int32_t index, WCHAR (&out)[kEntryNameUnits]) {
  text::Builder name(out, kEntryNameUnits);
  name.add(prefix);
  int64_t n = static_cast<int64_t>(index) + 1;
  if (n < 0) {
    name.add(WCHAR('-'));
    n = -n;
  }
  // n / 10 fits 32 bits even for 2147483648; the last digit goes on by hand.
  if (n >= 10) name.add_decimal(static_cast<int32_t>(n / 10));
  name.add(static_cast<WCHAR>('0' + n % 10));
  return name.ok();
}

// The 520-byte buffers: 2 x kHexPasswordMax digits and a terminator (which
// Windows may store along with the digits).
constexpr uint32_t kHexUnits = 2 * kHexPasswordMax + 2;

}  // namespace

int get_entry(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size, int32_t index) {
  WCHAR name[kEntryNameUnits];
  if (!entry_name(row.value, index, name)) return 0;
  return ReadSetting(record, SettingsRootKey, row.pattern, name, buffer, size);
}

int set_entry(const DriverDevMode* record, const Row& row, const WCHAR* text, int32_t index) {
  WCHAR name[kEntryNameUnits];
  if (!text || index < 0 || !entry_name(row.value, index, name)) return 0;
  return WriteStringSetting(record, SettingsRootKey, row.pattern, name, text);
}

int get_program(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size) {
  if (!record || !buffer) return 0;
  return ReadSetting(record, SettingsRootKey, row.pattern, row.value, buffer, size);
}

int set_program(const DriverDevMode* record, const Row& row, const WCHAR* text) {
  if (!record || !text) return 0;
  return WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, text);
}

int get_hex_password(const DriverDevMode* record, const Row& row, WCHAR* buffer, int32_t* size) {
  if (!record || !buffer || !size || *size < 0) return 0;
  WCHAR hex[kHexUnits + 1];  // one unit more keeps what was read terminated
  text::clear(hex, sizeof hex);
  DWORD read = 2 * kHexUnits;
  if (!ReadSetting(record, SettingsRootKey, row.pattern, row.value, hex, &read)) return 0;
  // Decode once to learn the whole password's length; the caller's buffer is
  // written only when all of it and the terminator fit.
  WCHAR plain[kHexUnits / 2 + 1];
  HexScrambleDecode(hex, plain, sizeof plain);
  uint32_t needed = 2 * (text::length_within(plain, kHexUnits / 2) + 1);
  text::clear(plain, sizeof plain);
  if (static_cast<uint32_t>(*size) < needed) {
    text::clear(hex, sizeof hex);
    return 0;
  }
  HexScrambleDecode(hex, buffer, *size);
  text::clear(hex, sizeof hex);
  return 1;
}

int set_hex_password(const DriverDevMode* record, const Row& row, const WCHAR* password) {
  if (!password) return 0;
  uint32_t n = text::length_within(password, kHexPasswordMax + 1);
  if (n > kHexPasswordMax) return 0;  // its hex form would not fit the buffers
  for (uint32_t i = 0; i < n; i++)
    if (password[i] > 0xFF) return 0;  // the hex form keeps only eight bits
  WCHAR work[kHexUnits];
  text::clear(work, sizeof work);
  HexScrambleEncode(password, work);
  int ok = WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, work);
  text::clear(work, sizeof work);
  return ok;
}

}  // namespace prn::settings::values

// ---- The rows and their operations ------------------------------------------
namespace prn::settings::group_rows {

#define PRN_GROUP(group, pattern) constexpr WCHAR group##_pattern[] = WSTR(pattern);
#define PRN_ENTRY(group, name, prefix) constexpr values::Row group##name = {group##_pattern, WSTR(prefix), 0, 0, 0, 0};
#define PRN_PROGRAM(group, name, value) \
  constexpr values::Row group##name = {group##_pattern, WSTR(value), 0, 0, 0, PRN_UNBOUNDED};
#define PRN_HEX_PASSWORD(group, name, value) \
  constexpr values::Row group##name = {group##_pattern, WSTR(value), 0, 0, 0, values::kHexPasswordMax};
#include "settings/values.def"

}  // namespace prn::settings::group_rows

using namespace prn::settings;

#define PRN_ACCESSORS_(group, name, kind, get_params, get_args, set_params, set_args)                      \
  extern "C" int Get##group##name get_params { return values::get_##kind get_args; }                     \
  extern "C" int Set##group##name set_params { return values::set_##kind set_args; }
#define PRN_ENTRY(group, name, prefix)                                                                    \
  PRN_ACCESSORS_(group, name, entry, (const DriverDevMode* r, WCHAR* b, DWORD* s, int32_t i),             \
                 (r, group_rows::group##name, b, s, i), (const DriverDevMode* r, const WCHAR* t, int32_t i), \
                 (r, group_rows::group##name, t, i))
#define PRN_PROGRAM(group, name, value)                                                                   \
  PRN_ACCESSORS_(group, name, program, (const DriverDevMode* r, WCHAR* b, DWORD* s),                      \
                 (r, group_rows::group##name, b, s), (const DriverDevMode* r, const WCHAR* t),            \
                 (r, group_rows::group##name, t))
#define PRN_HEX_PASSWORD(group, name, value)                                                              \
  PRN_ACCESSORS_(group, name, hex_password, (const DriverDevMode* r, WCHAR* b, int32_t* s),               \
                 (r, group_rows::group##name, b, s), (const DriverDevMode* r, const WCHAR* t),            \
                 (r, group_rows::group##name, t))
#include "settings/values.def"
#undef PRN_ACCESSORS_
