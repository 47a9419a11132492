/*
 * Reads one registry value as raw bytes, with a text reader on top that finds where the characters
 * end.
 */
#include "settings/direct_value.h"

#include "settings/store.h"
#include "settings/text.h"

namespace prn::settings::direct {

int read_value(const DriverDevMode* record, const WCHAR* pattern, const WCHAR* name, void* buffer, DWORD capacity,
               DWORD* read) {
  WCHAR path[store::kPathUnits];
  unique_hkey key;
  if (!store::full_path(record, SettingsRootKey, pattern, path) || !store::open(path, KEY_QUERY_VALUE, key))
    return 0;
  DWORD size = capacity;
  // The type isn't requested, so a value of any type is accepted; one larger than capacity fails,
  // leaving *read untouched.
  if (os::RegQueryValueExW(key.get(), name, nullptr, nullptr, static_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
    return 0;
  *read = size;
  return 1;
}

int read_text(const DriverDevMode* record, const WCHAR* pattern, const WCHAR* name, WCHAR* text, DWORD max_chars,
              DWORD* length) {
  const DWORD units = max_chars + 1;
  DWORD read = 0;
  text::clear(text, units * sizeof(WCHAR));
  if (!read_value(record, pattern, name, text, units * sizeof(WCHAR), &read)) return 0;
  // An odd last byte is dropped: 7 bytes count as 3 units.
  DWORD n = text::length_within(text, read / sizeof(WCHAR));
  // With max_chars 1024, 1025 units without a null fill the buffer and stop here, keeping text[n]
  // in bounds.
  if (n > max_chars) return 0;
  text[n] = 0;
  *length = n;
  return 1;
}

}  // namespace prn::settings::direct
