// Internal: forming a printer's key paths and opening them, shared by the
// primitives and the groups that open the registry themselves.
#pragma once

#include "handle.h"
#include "settings/settings.h"
#include "settings/text.h"

namespace prn::settings::store {

// Capacity of every composed path, in code units, terminator included.
constexpr uint32_t kPathUnits = 520;
constexpr uint32_t kKeyNameUnits = PRN_PRINTER_KEY_BYTES / 2;

// The group's key below the root: pattern with the printer key name. False
// when it does not fit or the printer has no key name at all (an empty name
// would address the root itself).
bool key_below_root(const DriverDevMode* record, const WCHAR* pattern, WCHAR (&out)[kPathUnits]);

// root "\" key_below_root.
bool full_path(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, WCHAR (&out)[kPathUnits]);

// Opens an existing path below HKEY_CURRENT_USER; creates nothing.
bool open(const WCHAR* path, REGSAM access, unique_hkey& key);

// Opens or creates the root below HKEY_CURRENT_USER, then the group key
// below it with every missing level.
bool create(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, unique_hkey& key);

// Creates as create() does, then writes the value. 1 written, 0 not.
int write_value(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, const WCHAR* value_name,
                DWORD type, const void* data, DWORD bytes);

// ReadSetting, also telling the value's type when type is not null.
int read(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, const WCHAR* value_name,
         void* buffer, DWORD* size, DWORD* type);

}  // namespace prn::settings::store

namespace prn::settings::save_as {

// The root that the reads and the deletion of numbered sets use: the
// protected-mode root when the record asks for it, else SettingsRootKey.
// False when it does not fit, or the record names no user to look under.
constexpr uint32_t kRootUnits = 264;
bool read_root(const DriverDevMode* record, WCHAR (&out)[kRootUnits]);

}  // namespace prn::settings::save_as
