// The value primitives: one value of one group, every key closed on the way
// out.
#include "settings/settings.h"
#include "settings/store.h"

namespace prn::settings::store {

// Reads and writes single registry values below HKEY_CURRENT_USER, at a path made of a root and a
// pattern filled with the printer's key name. Reading assembles the whole path and opens it with
// query rights only; writing first creates whatever keys are missing. The exported functions check
// their pointers, then rely on the store helpers for path, key and value. They answer 1 or 0, and
// a read that finds too small a buffer also reports the size it needs.
bool key_below_root(const DriverDevMode* record, const WCHAR* pattern, WCHAR (&out)[kPathUnits]) {
  WCHAR name[kKeyNameUnits];
  // The size is in bytes, not code units; the resolver halves it itself.
  ResolvePrinterKeyName(record, name, sizeof name);
  // With an empty name, "%s\Watermark" would become "\Watermark", a key that belongs to no
  // printer.
  if (!name[0]) return false;
  return text::Builder(out, kPathUnits).add_pattern(pattern, name).ok();
}

namespace {
bool join(const WCHAR* root, const WCHAR* below, WCHAR (&out)[kPathUnits]) {
  return text::Builder(out, kPathUnits).add(root).add(WCHAR('\\')).add(below).ok();
}
}  // namespace

// For root R, pattern "%s\Watermark" and printer name Office the result is "R\Office\Watermark".
// False means there was no name or the text did not fit; out is not to be used then.
bool full_path(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, WCHAR (&out)[kPathUnits]) {
  WCHAR below[kPathUnits];
  return key_below_root(record, pattern, below) && join(root, below, out);
}

// Opens an existing key only, so a missing one is an ordinary false. The handle belongs to `key`,
// which closes it.
bool open(const WCHAR* path, REGSAM access, unique_hkey& key) {
  return os::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, key.put()) == ERROR_SUCCESS;
}

bool create(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, unique_hkey& key) {
  WCHAR below[kPathUnits], whole[kPathUnits];
  // Nothing is written that the readers could not reach.
  if (!key_below_root(record, pattern, below) || !join(root, below, whole)) return false;
  // A group written before is there to open: one registry call instead of
  // two, and nothing to create. Whatever keeps it from opening, the way that
  // creates it decides.
  if (open(whole, KEY_SET_VALUE, key)) return true;
  WCHAR no_class[1] = {0};
  unique_hkey root_key;
  if (os::RegCreateKeyExW(HKEY_CURRENT_USER, root, 0, no_class, REG_OPTION_NON_VOLATILE,
                          KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, root_key.put(),
                          nullptr) != ERROR_SUCCESS)
    return false;
  return os::RegCreateKeyW(root_key.get(), below, key.put()) == ERROR_SUCCESS;
}

// A failure after create leaves the new keys behind, without the value.
int write_value(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, const WCHAR* value_name,
                DWORD type, const void* data, DWORD bytes) {
  unique_hkey key;
  if (!create(record, root, pattern, key)) return 0;
  return os::RegSetValueExW(key.get(), value_name, 0, type, static_cast<const BYTE*>(data), bytes) ==
         ERROR_SUCCESS;
}

namespace {

// Creates nothing, so asking about a printer without settings leaves the registry as it was.
bool open_group(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, unique_hkey& key) {
  WCHAR path[kPathUnits];
  return full_path(record, root, pattern, path) && open(path, KEY_QUERY_VALUE, key);
}

// Bytes of a value read in one query; a longer one is read as its size says.
constexpr DWORD kLocalRead = 1024;

// Reads of a value that keeps growing under a writer give up after this
// many; each one sees the size the previous one was refused with.
constexpr int kReadAttempts = 8;

// Beyond this a text's byte count would not fit a DWORD.
constexpr uint32_t kMaxTextUnits = 0x7FFFFFFFu;

}  // namespace
}  // namespace prn::settings::store

using namespace prn;
using namespace prn::settings;

extern "C" int WriteStringSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                                  const WCHAR* value_name, const WCHAR* text) {
  if (!record || !root || !pattern || !value_name || !text) return 0;
  uint32_t n = text::length(text);
  if (n > store::kMaxTextUnits) return 0;
  // The terminator is not stored: "abc" takes 6 bytes. The largest accepted length, 0x7FFFFFFF
  // units, gives 0xFFFFFFFE bytes; one unit more would wrap to 0.
  return store::write_value(record, root, pattern, value_name, REG_SZ, text, 2 * n);
}

extern "C" int WriteDwordSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                                 const WCHAR* value_name, DWORD value) {
  if (!record || !root || !pattern || !value_name) return 0;
  // Lowest byte first, as REG_DWORD is laid out: 0x01020304 is stored as 04 03 02 01.
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return store::write_value(record, root, pattern, value_name, REG_DWORD, bytes, 4);
}

namespace prn::settings::store {

int read(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern, const WCHAR* value_name,
         void* buffer, DWORD* size, DWORD* type) {
  if (!record || !size || !root || !pattern || !value_name) return 0;
  unique_hkey key;
  if (!open_group(record, root, pattern, key)) return 0;
  const DWORD capacity = *size;
  // Most values fit here, and one query then gives their size and bytes
  // together. Only the stored bytes are copied out: the rest of the
  // caller's buffer stays, whatever the platform writes after them.
  BYTE local[kLocalRead];
  DWORD needed = sizeof local;
  const LSTATUS first = os::RegQueryValueExW(key.get(), value_name, nullptr, type, local, &needed);
  // A longer value is refused with its size, and read below as that says.
  if (first != ERROR_SUCCESS && first != ERROR_MORE_DATA) return 0;
  for (int attempt = 1;; attempt++) {
    if (needed > capacity || (capacity != 0 && !buffer)) {
      *size = needed;
      return 0;
    }
    if (first == ERROR_SUCCESS) {  // it came whole with the first query
      auto* out = static_cast<BYTE*>(buffer);
      for (DWORD i = 0; i < needed; i++) out[i] = local[i];
      *size = needed;
      return 1;
    }
    // Asking for exactly the stored size keeps the platform from writing a
    // terminator of its own after the data: the rest of the buffer stays.
    DWORD got = needed;
    LSTATUS status =
        os::RegQueryValueExW(key.get(), value_name, nullptr, type, static_cast<LPBYTE>(buffer), &got);
    if (status == ERROR_SUCCESS) {
      *size = got;
      return 1;
    }
    // Another process made the value longer since its size was asked; the
    // answer holds the new size, so ask again with that.
    if (status != ERROR_MORE_DATA || attempt == kReadAttempts) return 0;
    needed = got;
  }
}

}  // namespace prn::settings::store

extern "C" int ReadSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                           const WCHAR* value_name, void* buffer, DWORD* size) {
  return store::read(record, root, pattern, value_name, buffer, size, nullptr);
}

// The stored type is not checked; a value of up to 4 bytes is taken as it is.
extern "C" int ReadDwordSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                                const WCHAR* value_name, DWORD* destination) {
  if (!record || !destination || !root || !pattern || !value_name) return 0;
  unique_hkey key;
  if (!store::open_group(record, root, pattern, key)) return 0;
  // Through a copy: a shorter value changes only its own bytes, whatever
  // the platform writes after them.
  BYTE bytes[4];
  DWORD got = 4;
  if (os::RegQueryValueExW(key.get(), value_name, nullptr, nullptr, bytes, &got) != ERROR_SUCCESS || got > 4) return 0;
  auto* out = reinterpret_cast<BYTE*>(destination);
  // Bytes 34 12 read over 0xAABBCCDD leave 0xAABB1234, and an empty value changes nothing yet
  // returns 1. Callers who want a clean number set the destination beforehand.
  for (DWORD i = 0; i < got; i++) out[i] = bytes[i];
  return 1;
}
