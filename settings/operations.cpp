// The table of every settings operation, by group and value name, for the
// tool and the tests. Generated from the same rows as the operations.
#include "settings/settings.h"

namespace prn::settings {
namespace {

#define PRN_GROUP(group, pattern) constexpr WCHAR group##_pattern[] = WSTR(pattern);
#include "settings/values.def"

constexpr WCHAR kSaveAsDefaultPattern[] = WSTR("%s\\Save As Option Settings\\Default Settings");
constexpr WCHAR kSaveAsSetPattern[] = WSTR("%s\\Save As Option Settings\\%d");

}  // namespace

constinit const SettingOperation kSettingOperations[] = {
#define PRN_ROW_(group, name, value, kind) \
  {#group, #name, WSTR(value), group##_pattern, SettingKind::kind, {.kind = &Get##group##name}, {.kind = &Set##group##name}},
#define PRN_TEXT(group, name, value, max_length) PRN_ROW_(group, name, value, text)
#define PRN_PASSWORD(group, name, value, max_length) PRN_ROW_(group, name, value, password)
#define PRN_NUMBER(group, name, value, fallback, lo, hi) PRN_ROW_(group, name, value, number)
#define PRN_SWITCH(group, name, value) PRN_ROW_(group, name, value, switch_)
#define PRN_DWORD(group, name, value) PRN_ROW_(group, name, value, dword)
#include "settings/values.def"
#undef PRN_ROW_

// Save-As values, once for the default set and once for numbered sets.
#define PRN_SAVE_AS_TEXT(index, name, value)                                                                \
  {"SaveAsDefault", #name, WSTR(value), kSaveAsDefaultPattern, SettingKind::text,                          \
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
  {"SaveAsDefault", #name, WSTR(value), kSaveAsDefaultPattern, SettingKind::dword,                         \
   {.dword = [](const DriverDevMode* r, DWORD* o) { return GetDefaultSaveAsDword(r, index, o); }},          \
   {.dword = [](const DriverDevMode* r, DWORD v) { return SetDefaultSaveAsDword(r, index, v); }}},          \
  {"SaveAsSet", #name, WSTR(value), kSaveAsSetPattern, SettingKind::set_dword,                             \
   {.set_dword = [](const DriverDevMode* r, int32_t set, DWORD* o) { return GetSaveAsSetDword(r, index, set, o); }}, \
   {.set_dword = [](const DriverDevMode* r, int32_t set, DWORD v) { return SetSaveAsSetDword(r, index, set, v); }}},
#include "settings/save_as.def"
};

constinit const uint32_t kSettingOperationCount = sizeof kSettingOperations / sizeof kSettingOperations[0];

const char* kind_name(SettingKind kind) {
  constexpr const char* kNames[] = {
#define PRN_KIND(kind, getter, setter) #kind,
#include "settings/kinds.def"
  };
  auto i = static_cast<unsigned>(kind);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

}  // namespace prn::settings
