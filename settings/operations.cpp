// The table of every settings operation, by group and value name, for the
// tool and the tests. Generated from the same rows as the operations.
#include "settings/group_values.h"
#include "settings/groups.h"
#include "settings/layout.h"
#include "settings/settings.h"

namespace prn::settings {
namespace {

// Expands the shared row lists into one constant table that ties a setting's group, value name and
// key pattern to its getter and setter. The value rows are read twice: first for one pattern
// constant per group, then for the table rows, which reach that constant by pasting the group's
// name. Functions that need an orientation or an index go in through small lambdas that fix it, so
// they fit the plain signatures. A caller walks the table up to its count and must pick the getter
// and setter member named by the row's kind. The kind's printable name comes from a separate list.
#define PRN_GROUP(group, pattern) constexpr WCHAR group##_pattern[] = WSTR(pattern);
#include "settings/values.def"

using layout::kBatesFormatPattern;
using layout::kSaveAsDefaultSet;
using layout::kSaveAsSetPattern;
using layout::kWatermarkKey;

}  // namespace

constinit const SettingOperation kSettingOperations[] = {
#define PRN_ROW_(group, name, value, kind, lo, hi, max_length)                                      \
  {group_name(#group), #name, WSTR(value), group##_pattern, SettingKind::kind, {.kind = &Get##group##name}, \
   {.kind = &Set##group##name}, lo, hi, max_length},
#define PRN_TEXT(group, name, value, max_length) PRN_ROW_(group, name, value, text, 0, 0, max_length)
#define PRN_PASSWORD(group, name, value, max_length) PRN_ROW_(group, name, value, password, 0, 0, max_length)
#define PRN_NUMBER(group, name, value, fallback, lo, hi) PRN_ROW_(group, name, value, number, lo, hi, 0)
#define PRN_SWITCH(group, name, value) PRN_ROW_(group, name, value, switch_, 0, 0, 0)
#define PRN_DWORD(group, name, value) PRN_ROW_(group, name, value, dword, 0, 0, 0)
#define PRN_ENTRY(group, name, prefix) PRN_ROW_(group, name, prefix "%d", entry, 0, 0, 0)
#define PRN_PROGRAM(group, name, value) PRN_ROW_(group, name, value, program, 0, 0, 0)
#define PRN_HEX_PASSWORD(group, name, value) \
  PRN_ROW_(group, name, value, hex_password, 0, 0, values::kHexPasswordMax)
#include "settings/values.def"
#undef PRN_ROW_

// Redirect printing: the first entry; setting it makes it the only one.
{"Redirect", "FirstPrinter", WSTR("Printer 1"), Redirect_pattern, SettingKind::text,
 {.text = &GetFirstRedirectPrinter}, {.text = &SetSingleRedirectPrinter}},

// Bates numbering: any value of a format, named by the caller (so no value
// name here); "Number of Formats" lies beside the formats.
{"Bates", "FormatValue", WSTR(""), kBatesFormatPattern, SettingKind::format_text, {.format_text = &GetBatesFormatValue},
 {.format_text = &SetBatesFormatValue}},

// Watermark values, once per orientation (portrait: flag 1, landscape: 0).
#define PRN_WATERMARK_ROWS_(name, portrait_value, landscape_value, row) \
  row(Portrait, name, portrait_value, 1) row(Landscape, name, landscape_value, 0)
#define PRN_WATERMARK_TEXT_ROW_(orientation, name, value, flag)                                          \
  {"Watermark" #orientation, #name, WSTR(value), kWatermarkKey, SettingKind::text,                   \
   {.text = [](const DriverDevMode* r, WCHAR* b, DWORD* s) { return GetWatermark##name(r, b, s, flag); }}, \
   {.text = [](const DriverDevMode* r, const WCHAR* t) { return SetWatermark##name(r, t, flag); }}},
#define PRN_WATERMARK_DWORD_ROW_(orientation, name, value, flag)                                         \
  {"Watermark" #orientation, #name, WSTR(value), kWatermarkKey, SettingKind::dword,                  \
   {.dword = [](const DriverDevMode* r, DWORD* o) { return r && o ? (*o = GetWatermark##name(r, flag), 1) : 0; }}, \
   {.dword = [](const DriverDevMode* r, DWORD v) { return SetWatermark##name(r, v, flag); }}},
#define PRN_WATERMARK_TEXT(name, portrait_value, landscape_value) \
  PRN_WATERMARK_ROWS_(name, portrait_value, landscape_value, PRN_WATERMARK_TEXT_ROW_)
#define PRN_WATERMARK_NUMBER(name, portrait_value, landscape_value, fallback, storable, usable) \
  PRN_WATERMARK_ROWS_(name, portrait_value, landscape_value, PRN_WATERMARK_DWORD_ROW_)
#include "settings/watermark.def"
#undef PRN_WATERMARK_ROWS_
#undef PRN_WATERMARK_TEXT_ROW_
#undef PRN_WATERMARK_DWORD_ROW_

// Save-As values, once for the default set and once for numbered sets.
#define PRN_SAVE_AS_TEXT(index, name, value)                                                                \
  {"SaveAsDefault", #name, WSTR(value), kSaveAsDefaultSet, SettingKind::text,                          \
   {.text = [](const DriverDevMode* r, WCHAR* b, DWORD* s) { return GetDefaultSaveAsString(r, index, b, s); }}, \
   {.text = [](const DriverDevMode* r, const WCHAR* t) { return SetDefaultSaveAsString(r, index, t); }}},   \
  {"SaveAsSet", #name, WSTR(value), kSaveAsSetPattern, SettingKind::set_text,                              \
   {.set_text = [](const DriverDevMode* r, int32_t set, WCHAR* b, DWORD* s) {                               \
      return GetSaveAsSetString(r, index, set, b, s);                                                       \
    }},                                                                                                     \
   {.set_text = [](const DriverDevMode* r, int32_t set, const WCHAR* t) {                                   \
      return SetSaveAsSetString(r, index, set, t);                                                          \
    }}},
#define PRN_SAVE_AS_DWORD(index, name, value)                                                              \
  {"SaveAsDefault", #name, WSTR(value), kSaveAsDefaultSet, SettingKind::dword,                         \
   {.dword = [](const DriverDevMode* r, DWORD* o) { return GetDefaultSaveAsDword(r, index, o); }},          \
   {.dword = [](const DriverDevMode* r, DWORD v) { return SetDefaultSaveAsDword(r, index, v); }}},          \
  {"SaveAsSet", #name, WSTR(value), kSaveAsSetPattern, SettingKind::set_dword,                             \
   {.set_dword = [](const DriverDevMode* r, int32_t set, DWORD* o) { return GetSaveAsSetDword(r, index, set, o); }}, \
   {.set_dword = [](const DriverDevMode* r, int32_t set, DWORD v) { return SetSaveAsSetDword(r, index, set, v); }}},
#include "settings/save_as.def"
};

// Derived from the array itself, so it follows the included lists when rows are added or removed.
constinit const uint32_t kSettingOperationCount = sizeof kSettingOperations / sizeof kSettingOperations[0];

// Gives the name exactly as kinds.def spells it. Position stands for value here, so the list must
// keep the order of the SettingKind enumerators, or kinds would be shown under each other's names.
const char* kind_name(SettingKind kind) {
  // The array is local, but it holds pointers to string literals, which live as long as the
  // program; the returned pointer therefore stays valid after the call.
  constexpr const char* kNames[] = {
#define PRN_KIND(kind, getter, setter) #kind,
#include "settings/kinds.def"
  };
  // Unsigned, so the single upper bound below is the whole range check.
  auto i = static_cast<unsigned>(kind);
  // A value outside the list gives "?" rather than a read past the array, so the result can be
  // printed without a null check.
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

}  // namespace prn::settings
