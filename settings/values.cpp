// The generic getters and setters, and every operation of the groups of
// values.def generated from its row.
#include "settings/values.h"

#include "settings/scramble.h"
#include "settings/store.h"
#include "settings/text.h"

namespace prn::settings::values {

// Reads into a buffer of nine units, so a stored value of more than 18 bytes makes the read fail
// and comes back as missing, the same as an absent one. "Yes" stored with its terminator arrives
// as 8 bytes, giving size / 2 = 4 units and a length of 3.
ShortValue read_short(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                      const WCHAR* value_name) {
  ShortValue v;
  DWORD size = sizeof v.text, type = REG_NONE;
  if (!store::read(record, root, pattern, value_name, v.text, &size, &type)) return v;
  // The type alone is not enough: only a REG_DWORD of exactly four bytes is taken as a number, and
  // anything else that fits is treated as text.
  if (type == REG_DWORD && size == 4) {
    auto* b = reinterpret_cast<const unsigned char*>(v.text);
    // Puts the number together bytewise, lowest byte first, instead of reading the WCHAR array
    // through a DWORD pointer. Bytes 2C 01 00 00 give 300. The cast on the top byte keeps the
    // shift out of the sign bit of int.
    v.dword = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
    v.is = ShortValue::Is::dword;
    return v;
  }
  // Only the units read count, up to the first null.
  v.length = text::length_within(v.text, size / 2);
  // Nine units without a null fill the buffer but exceed the limit. Such a value stays missing
  // although length is already 9, so callers must look at `is` first.
  if (v.length <= kShortTextUnits) v.is = ShortValue::Is::text;
  return v;
}

// The fallback answers only for a missing value. Text without digits is still text and gives 0,
// and "12x" gives 12. A dword is reinterpreted as signed, so 0xFFFFFFFF reads as -1. The row's lo
// and hi play no part in reading.
int32_t number_of(const ShortValue& v, int32_t fallback) {
  switch (v.is) {
    case ShortValue::Is::text: return text::parse_decimal(v.text, v.length);
    case ShortValue::Is::dword: return static_cast<int32_t>(v.dword);
    default: return fallback;
  }
}

// A missing value counts as off. In text form "YES" and "yes" are on, while the text "1" is off.
bool switch_of(const ShortValue& v) {
  if (v.is == ShortValue::Is::dword) return v.dword == 1;  // the setters' rule: exactly 1 is on
  return v.is == ShortValue::Is::text && text::equals_nocase(v.text, v.length, WSTR("yes"));
}

int get_text(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size) {
  return ReadSetting(record, SettingsRootKey, row.pattern, row.value, buffer, size);
}

int set_text(const DriverDevMode* record, const Row& row, const WCHAR* text) {
  // longer_than stops one unit past the limit, so an overlong text is refused without being walked
  // to its end.
  if (!text || text::longer_than(text, row.max_length)) return 0;
  return WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, text);
}

// Unscrambles in place in the caller's buffer, using the same XOR that set_password applies. On
// success *size remains the byte count of the stored value.
int get_password(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size) {
  if (!ReadSetting(record, SettingsRootKey, row.pattern, row.value, buffer, size)) return 0;
  if (!buffer) return 1;  // an empty value: nothing to unscramble
  // The loop is bounded by the bytes read as well as by a null, so it does not depend on the
  // stored value having a terminator. A stored 'Z' (0x5A) becomes 'A' (0x41).
  for (uint32_t i = 0, n = *size / 2; i < n && buffer[i]; i++) {
    buffer[i] = XorScramble(buffer[i]);
    // A stored unit equal to the XOR constant turns into null, which ends the text here.
    if (!buffer[i]) break;
  }
  return 1;
}

int set_password(const DriverDevMode* record, const Row& row, const WCHAR* text) {
  if (!text) return 0;
  // Must come before the copy: the row's max_length, held below kPasswordUnits by the assertion in
  // PRN_PASSWORD, is what keeps the loop inside work.
  if (text::longer_than(text, row.max_length)) return 0;
  uint32_t n = text::length(text);
  WCHAR work[kPasswordUnits];
  // Also supplies the terminator, since the loop copies only the n units before it.
  text::clear(work, sizeof work);
  for (uint32_t i = 0; i < n; i++) {
    // This unit would scramble to null and cut the stored password short.
    if (text[i] == kXorScrambleByte) return 0;
    work[i] = XorScramble(text[i]);
  }
  int ok = WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, work);
  text::clear(work, sizeof work);
  return ok;
}

// Returns 0 only for a null out. A value that cannot be read still gives 1, with the row's
// fallback in *out.
int get_number(const DriverDevMode* record, const Row& row, int32_t* out) {
  if (!out) return 0;
  *out = number_of(read_short(record, SettingsRootKey, row.pattern, row.value), row.fallback);
  return 1;
}

int set_number(const DriverDevMode* record, const Row& row, int32_t value) {
  if (value < row.lo || value > row.hi) return 0;
  WCHAR digits[text::kMaxDecimalUnits + 1];
  // decimal() writes no terminator but returns the units written, which is the index where it
  // belongs: -42 returns 3, so digits[3] becomes null.
  digits[text::decimal(value, digits)] = 0;
  return WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, digits);
}

// Failure has no result of its own: an unreadable value gives 0, just like a stored "No".
int get_switch(const DriverDevMode* record, const Row& row) {
  return switch_of(read_short(record, SettingsRootKey, row.pattern, row.value));
}

// Only exactly 1 stores "Yes"; other nonzero numbers such as 2 or -1 store "No".
int set_switch(const DriverDevMode* record, const Row& row, int32_t on) {
  return WriteStringSetting(record, SettingsRootKey, row.pattern, row.value, on == 1 ? WSTR("Yes") : WSTR("No"));
}

// Unlike get_number there is no fallback, so the caller has to check the result.
int get_dword(const DriverDevMode* record, const Row& row, DWORD* out) {
  return ReadDwordSetting(record, SettingsRootKey, row.pattern, row.value, out);
}

int set_dword(const DriverDevMode* record, const Row& row, DWORD value) {
  return WriteDwordSetting(record, SettingsRootKey, row.pattern, row.value, value);
}

}  // namespace prn::settings::values

// ---- The rows and their operations ------------------------------------------
namespace prn::settings::rows {

// The rows name this array by pasting the group token, so a group's line has to come before its
// rows.
#define PRN_GROUP(group, pattern) constexpr WCHAR group##_pattern[] = WSTR(pattern);
#define PRN_TEXT(group, name, value, max_length) \
  constexpr values::Row group##name = {group##_pattern, WSTR(value), 0, 0, 0, max_length};
// Strictly less, so that one of the 64 units is left for the terminator.
#define PRN_PASSWORD(group, name, value, max_length)                                              \
  static_assert((max_length) < values::kPasswordUnits, "password longer than the work buffer"); \
  constexpr values::Row group##name = {group##_pattern, WSTR(value), 0, 0, 0, max_length};
// Both bounds take at most 7 units: -999999 is 14 bytes, 16 with its terminator.
#define PRN_NUMBER(group, name, value, fallback, lo, hi)                                            \
  static_assert((lo) >= PRN_NUMBER_TEXT_MIN && (hi) <= PRN_NUMBER_TEXT_MAX && (lo) <= (hi),        \
                "number text would not fit the 16-byte write buffer");                             \
  constexpr values::Row group##name = {group##_pattern, WSTR(value), fallback, lo, hi, 0};
#define PRN_SWITCH(group, name, value) constexpr values::Row group##name = {group##_pattern, WSTR(value), 0, 0, 0, 0};
// Neither kind uses fallback, range or max_length, so both share the same row shape.
#define PRN_DWORD(group, name, value) PRN_SWITCH(group, name, value)
#include "settings/values.def"

}  // namespace prn::settings::rows

using namespace prn::settings;

// The parameter and argument lists arrive in parentheses so that their commas stay inside one
// macro argument.
#define PRN_ACCESSORS_(group, name, kind, get_params, get_args, set_params, set_args) \
  extern "C" int Get##group##name get_params { return values::get_##kind get_args; } \
  extern "C" int Set##group##name set_params { return values::set_##kind set_args; }
#define PRN_TEXT(group, name, value, max_length)                                                     \
  PRN_ACCESSORS_(group, name, text, (const DriverDevMode* r, WCHAR* b, DWORD* s), (r, rows::group##name, b, s), \
                 (const DriverDevMode* r, const WCHAR* t), (r, rows::group##name, t))
#define PRN_PASSWORD(group, name, value, max_length)                                                     \
  PRN_ACCESSORS_(group, name, password, (const DriverDevMode* r, WCHAR* b, DWORD* s),                   \
                 (r, rows::group##name, b, s), (const DriverDevMode* r, const WCHAR* t), (r, rows::group##name, t))
#define PRN_NUMBER(group, name, value, fallback, lo, hi)                                             \
  PRN_ACCESSORS_(group, name, number, (const DriverDevMode* r, int32_t* o), (r, rows::group##name, o), \
                 (const DriverDevMode* r, int32_t v), (r, rows::group##name, v))
// The keyword `switch` is harmless as a kind because it is only ever pasted into get_switch and
// set_switch.
#define PRN_SWITCH(group, name, value)                                                             \
  PRN_ACCESSORS_(group, name, switch, (const DriverDevMode* r), (r, rows::group##name),            \
                 (const DriverDevMode* r, int32_t v), (r, rows::group##name, v))
#define PRN_DWORD(group, name, value)                                                              \
  PRN_ACCESSORS_(group, name, dword, (const DriverDevMode* r, DWORD* o), (r, rows::group##name, o), \
                 (const DriverDevMode* r, DWORD v), (r, rows::group##name, v))
#include "settings/values.def"
