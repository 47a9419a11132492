// Save-As option sets: a default set and numbered sets below the printer's
// "Save As Option Settings" key; reads and deletion of numbered sets follow
// the record's protected-mode flag to the browser's per-user registry.
#include "settings/layout.h"
#include "settings/record.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "settings/text.h"

namespace prn::settings::save_as {
namespace {

using layout::kSaveAsDefaultSet;
using layout::kSaveAsKey;

// Turns small indexes into registry value names and uses them to read or write a printer's Save-As
// options, in the default set or a numbered one. Each accessor looks up the name, builds the set's
// key pattern where there is a number, chooses the root and hands over to the general read and
// write functions. The conditions are chained, so the first step that fails ends the call with 0
// before the registry is touched. Numbered sets can also be deleted whole.
constexpr const WCHAR* kTextNames[] = {
#define PRN_SAVE_AS_TEXT(index, name, value) WSTR(value),
#include "settings/save_as.def"
};
constexpr const WCHAR* kDwordNames[] = {
#define PRN_SAVE_AS_DWORD(index, name, value) WSTR(value),
#include "settings/save_as.def"
};
// The rows' indexes are their positions.
#define PRN_SAVE_AS_TEXT(index, name, value) static_assert(text::same(kTextNames[index], WSTR(value)));
// A row inserted without renumbering stops the build here, instead of silently making an index
// name a different value.
#define PRN_SAVE_AS_DWORD(index, name, value) static_assert(text::same(kDwordNames[index], WSTR(value)));
#include "settings/save_as.def"

// The bound comes from the array, so one function serves both lists and follows their length.
template <uint32_t N>
const WCHAR* name_at(const WCHAR* const (&names)[N], int32_t index) {
  return index >= 0 && static_cast<uint32_t>(index) < N ? names[index] : nullptr;
}

// The set's key pattern, "%s" kept for the printer key name, in the 32 units
// that give set numbers of at most 4 characters; longer ones do not fit.
constexpr uint32_t kSetPatternUnits = 32;
// The parent pattern has 26 units and the backslash makes 27; four characters and the terminator
// fill the 32. So 9999 and -999 fit, while 10000 and -1000 return false.
bool set_pattern(int32_t set, WCHAR (&out)[kSetPatternUnits]) {
  return text::Builder(out, kSetPatternUnits).add(kSaveAsKey).add(WCHAR('\\')).add_decimal(set).ok();
}

}  // namespace

// The enumeration of sets takes its root from here as well, so listing and reading look in the
// same place.
bool read_root(const DriverDevMode* r, WCHAR (&out)[kRootUnits]) {
  if (!record::protected_mode_root(r)) return text::Builder(out, kRootUnits).add(SettingsRootKey).ok();
  WCHAR sid[record::kUserSidUnits + 1];
  // The result can be ignored: even a field filled to its end without a terminator fits, thanks to
  // the extra unit.
  record::copy_text(devmode::user_sid(r), record::kUserSidUnits, sid, record::kUserSidUnits + 1);
  if (!sid[0]) return false;  // no user to look under
  return text::Builder(out, kRootUnits)
      .add(layout::kProtectedModeRoot)
      .add(sid)
      .add(WCHAR('\\'))
      .add(SettingsRootKey)
      .ok();
}

}  // namespace prn::settings::save_as

using namespace prn;
using namespace prn::settings;
using namespace prn::settings::save_as;

// Returns null for an index outside the list. The text is static and not the caller's to free.
extern "C" const WCHAR* SaveAsStringValueName(int32_t index) { return name_at(kTextNames, index); }
// Strings and numbers are indexed separately: the same index names one value here and another in
// the string list.
extern "C" const WCHAR* SaveAsDwordValueName(int32_t index) { return name_at(kDwordNames, index); }

extern "C" int SetDefaultSaveAsDword(const DriverDevMode* r, int32_t index, DWORD value) {
  const WCHAR* name = SaveAsDwordValueName(index);
  return r && name && WriteDwordSetting(r, SettingsRootKey, kSaveAsDefaultSet, name, value);
}

extern "C" int GetDefaultSaveAsDword(const DriverDevMode* r, int32_t index, DWORD* value) {
  const WCHAR* name = SaveAsDwordValueName(index);
  return r && name && ReadDwordSetting(r, SettingsRootKey, kSaveAsDefaultSet, name, value);
}

extern "C" int SetDefaultSaveAsString(const DriverDevMode* r, int32_t index, const WCHAR* text) {
  const WCHAR* name = SaveAsStringValueName(index);
  // A null text is refused by WriteStringSetting, so it is not tested here.
  return r && name && WriteStringSetting(r, SettingsRootKey, kSaveAsDefaultSet, name, text);
}

extern "C" int GetDefaultSaveAsString(const DriverDevMode* r, int32_t index, WCHAR* buffer, DWORD* size) {
  const WCHAR* name = SaveAsStringValueName(index);
  // The buffer follows ReadSetting's size protocol; an unknown index returns 0 with *size
  // unchanged.
  return r && name && ReadSetting(r, SettingsRootKey, kSaveAsDefaultSet, name, buffer, size);
}

extern "C" int SetSaveAsSetDword(const DriverDevMode* r, int32_t index, int32_t set, DWORD value) {
  const WCHAR* name = SaveAsDwordValueName(index);
  WCHAR pattern[kSetPatternUnits];
  // Writing creates the set's key when it is missing, so no separate step makes a new set. The
  // root is SettingsRootKey whatever the record's flag says.
  return r && name && set_pattern(set, pattern) && WriteDwordSetting(r, SettingsRootKey, pattern, name, value);
}

extern "C" int SetSaveAsSetString(const DriverDevMode* r, int32_t index, int32_t set, const WCHAR* text) {
  const WCHAR* name = SaveAsStringValueName(index);
  WCHAR pattern[kSetPatternUnits];
  return r && name && set_pattern(set, pattern) && WriteStringSetting(r, SettingsRootKey, pattern, name, text);
}

extern "C" int GetSaveAsSetDword(const DriverDevMode* r, int32_t index, int32_t set, DWORD* value) {
  const WCHAR* name = SaveAsDwordValueName(index);
  WCHAR pattern[kSetPatternUnits], root[kRootUnits];
  // `root` and `pattern` are filled by the earlier conditions, so their order before the read
  // matters.
  return r && name && set_pattern(set, pattern) && read_root(r, root) &&
         ReadDwordSetting(r, root, pattern, name, value);
}

extern "C" int GetSaveAsSetString(const DriverDevMode* r, int32_t index, int32_t set, WCHAR* buffer, DWORD* size) {
  const WCHAR* name = SaveAsStringValueName(index);
  WCHAR pattern[kSetPatternUnits], root[kRootUnits];
  return r && name && set_pattern(set, pattern) && read_root(r, root) &&
         ReadSetting(r, root, pattern, name, buffer, size);
}

extern "C" int DeleteSaveAsSet(const DriverDevMode* r, int32_t set) {
  WCHAR pattern[kSetPatternUnits], root[kRootUnits], path[store::kPathUnits];
  // The pattern itself is not used further; building it holds deletion to the set numbers the
  // accessors accept. The path is that of the parent key, since a subkey is deleted by name
  // through its parent.
  if (!r || !set_pattern(set, pattern) || !read_root(r, root) || !store::full_path(r, root, kSaveAsKey, path))
    return 0;
  unique_hkey key;
  if (!store::open(path, KEY_WRITE, key)) return 0;
  WCHAR number[text::kMaxDecimalUnits + 1];
  // decimal returns how many units it wrote, which is where the terminator belongs: 42 gives 2, so
  // number[2] becomes 0. The array has one unit more than the longest number for this.
  number[text::decimal(set, number)] = 0;
  // The set's values go with its key. The platform refuses to delete a key that still has subkeys,
  // and a set that does not exist also gives 0.
  return os::RegDeleteKeyW(key.get(), number) == ERROR_SUCCESS;
}
