// Watermark image settings: path, brightness and position, once for portrait
// and once for landscape pages, below "<printer>\Watermark".
#include "settings/direct_value.h"
#include "settings/groups.h"
#include "settings/layout.h"
#include "settings/store.h"
#include "settings/text.h"

using namespace prn::settings;

namespace {

using layout::kWatermarkKey;

// The path getter answers at most this many characters.
constexpr DWORD kPathMax = 260;

// Accepts 0, which brightness_usable rejects: a 0 can be stored, yet a getter that checks with
// brightness_usable answers its fallback instead.
bool brightness_storable(DWORD v) { return v <= 100; }
bool brightness_usable(DWORD v) { return v >= 1 && v <= 100; }
// Exactly one of the four low bits may be set, so 0 and combinations such as 3 are refused.
bool position_code(DWORD v) { return v == 1 || v == 2 || v == 4 || v == 8; }

// Any nonzero value selects portrait, not just 1.
const WCHAR* pick(int32_t portrait, const WCHAR* portrait_name, const WCHAR* landscape_name) {
  return portrait ? portrait_name : landscape_name;
}

#define PRN_WATERMARK_TEXT(name, portrait_value, landscape_value)        \
  const WCHAR* image_value(int32_t portrait) {                             \
    return pick(portrait, WSTR(portrait_value), WSTR(landscape_value));    \
  }
#include "settings/watermark.def"

// The fallback covers both a failed read and a stored number that `usable` rejects; a brightness
// of 150 checked with brightness_usable is ignored, not clamped.
DWORD get_number(const DriverDevMode* record, const WCHAR* name, DWORD fallback, bool (*usable)(DWORD)) {
  if (!record) return 0;  // outside every valid range: tells "no record" from a default
  DWORD value = fallback;
  DWORD read = 0;
  if (!direct::read_value(record, kWatermarkKey, name, &value, sizeof value, &read)) return fallback;
  return usable(value) ? value : fallback;
}

}  // namespace

extern "C" int SetWatermarkImagePath(const DriverDevMode* record, const WCHAR* path, int32_t portrait) {
  if (!record || !path) return 0;
  // Looking one unit past the limit tells a path of exactly 260 units, which is accepted, from a
  // longer one, which counts as 261.
  DWORD length = text::length_within(path, kPathMax + 1);
  if (length > kPathMax) return 0;  // could be stored, but never read back
  // The byte count leaves out the terminator: "abc" is written as 6 bytes.
  return store::write_value(record, SettingsRootKey, kWatermarkKey, image_value(portrait), REG_SZ, path, length * sizeof(WCHAR));
}

// *capacity is in bytes and is changed only when the buffer is null or too small; on success it
// keeps the caller's value.
extern "C" int GetWatermarkImagePath(const DriverDevMode* record, WCHAR* buffer, DWORD* capacity, int32_t portrait) {
  if (!record || !capacity) return 0;
  WCHAR text[kPathMax + 1];
  DWORD length = 0;
  if (!direct::read_text(record, kWatermarkKey, image_value(portrait), text, kPathMax, &length)) return 0;
  // Counts the terminator too: a path of 8 units needs 18 bytes.
  DWORD needed = (length + 1) * sizeof(WCHAR);
  if (!buffer || *capacity < needed) {
    *capacity = needed;
    return 0;
  }
  // The extra unit is the terminator, which read_text must have left in text.
  text::copy_units(buffer, text, length + 1);
  return 1;
}

// `storable` guards the setter and `usable` filters the getter, so a row can accept a number that
// its getter will not return. A refused number returns 0 before any key is created.
#define PRN_WATERMARK_NUMBER(Name, portrait_name, landscape_name, fallback, storable, usable)                \
  extern "C" DWORD GetWatermark##Name(const DriverDevMode* record, int32_t portrait) {                      \
    return get_number(record, pick(portrait, WSTR(portrait_name), WSTR(landscape_name)), fallback, usable); \
  }                                                                                                          \
  extern "C" int SetWatermark##Name(const DriverDevMode* record, DWORD value, int32_t portrait) {            \
    if (!record || !storable(value)) return 0;                                                               \
    return store::write_value(record, SettingsRootKey, kWatermarkKey,                                       \
                              pick(portrait, WSTR(portrait_name), WSTR(landscape_name)), REG_DWORD, &value, \
                              sizeof value);                                                                \
  }
#include "settings/watermark.def"
