// Reading one value of a printer's group key, for the groups that open the
// registry themselves (watermark images, Bates numbering; they write with
// store::write_value): open the key, read the value, close. The key is the pattern below
// SettingsRootKey with the printer key name in place of its "%s".
#pragma once

#include "settings/settings.h"

namespace prn::settings::direct {

// Opens "<root>\<group key>" for querying only (nothing is created) and
// reads the value, at most capacity bytes. 1 with *read set, 0 on any failure.
int read_value(const DriverDevMode* record, const WCHAR* pattern, const WCHAR* name, void* buffer, DWORD capacity,
               DWORD* read);

// Reads a text value of at most max_chars characters into text, which holds
// max_chars + 1 code units: room for the terminator Windows may store after
// the characters. The text ends at its first null or at the bytes read; a
// longer one fails. 1 with text terminated and *length set, else 0.
int read_text(const DriverDevMode* record, const WCHAR* pattern, const WCHAR* name, WCHAR* text, DWORD max_chars,
              DWORD* length);

}  // namespace prn::settings::direct
