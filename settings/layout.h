// The keys below a printer's key that the groups opening the registry
// themselves, the operation table and the enumerator all name; the plain
// value groups keep their patterns in their rows (values.def). "%s" is the
// printer key name.
#pragma once

#include "platform.h"

namespace prn::settings::layout {

#define PRN_SAVE_AS_KEY_ "%s\\Save As Option Settings"
#define PRN_BATES_KEY_ "%s\\BatesNumbering"

constexpr WCHAR kWatermarkKey[] = WSTR("%s\\Watermark");

// Numbered sets are subkeys named by the set in decimal; the default set
// is the one key with a name.
constexpr WCHAR kSaveAsKey[] = WSTR(PRN_SAVE_AS_KEY_);
constexpr WCHAR kSaveAsDefaultSet[] = WSTR(PRN_SAVE_AS_KEY_ "\\Default Settings");

// Formats are subkeys named by the format in decimal; the count lies in the
// key itself, its name matched in any letter case.
constexpr WCHAR kBatesKey[] = WSTR(PRN_BATES_KEY_);
constexpr WCHAR kBatesFormatCount[] = WSTR("Number of Formats");

// The operation table's patterns of a numbered key: "%d" is the number.
constexpr WCHAR kSaveAsSetPattern[] = WSTR(PRN_SAVE_AS_KEY_ "\\%d");
constexpr WCHAR kBatesFormatPattern[] = WSTR(PRN_BATES_KEY_ "\\%d");

// The browser's per-user protected-mode registry: followed by the user's
// SID, a backslash and SettingsRootKey, it is the root that the reads and
// the deletion of numbered Save-As sets use when the record asks for it.
constexpr WCHAR kProtectedModeRoot[] = WSTR("Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER\\");

#undef PRN_SAVE_AS_KEY_
#undef PRN_BATES_KEY_

}  // namespace prn::settings::layout
