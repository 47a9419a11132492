// The per-printer settings store: where each printer's key lies, the value
// primitives every group is built on, the password scrambles, and the
// operations of every group.
//
// Every operation takes the caller's device-mode record first and uses it
// only to find the printer's key name. Results: 1 success, 0 failure, except
// where a kind says otherwise (kinds.def). Nothing keeps state between calls;
// every key opened is closed before the call returns.
#pragma once

#include "devmode/devmode.h"
#include "platform.h"

#include <stdint.h>

// "SOFTWARE\Quorvane Software LLC" below HKEY_CURRENT_USER.
extern "C" const WCHAR SettingsRootKey[];

// Capacity, in bytes, of every printer key name buffer: 259 characters and
// the terminator.
#define PRN_PRINTER_KEY_BYTES 520u

// Numbers whose decimal text fits 7 units (the 16-byte write buffer with its
// terminator): the bounds of number settings without a range of their own.
#define PRN_NUMBER_TEXT_MIN (-999999)
#define PRN_NUMBER_TEXT_MAX 9999999
#define PRN_UNBOUNDED 0xFFFFFFFFu

extern "C" {

// Printer key name into buffer (size in bytes), always terminated: the
// "Printer name" of the printer's entry in the PrinterIDs map, else
// dmDeviceName. A buffer under 66 bytes gets an empty name.
void ResolvePrinterKeyName(const DriverDevMode* record, WCHAR* buffer, DWORD size);

// The four primitives. root: a path below HKEY_CURRENT_USER; pattern: the
// group's key below it with one "%s" for the printer key name.
int WriteStringSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                       const WCHAR* value_name, const WCHAR* text);
int WriteDwordSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                      const WCHAR* value_name, DWORD value);
// Size protocol: *size in is the buffer's bytes; out the bytes read (1), or
// the bytes needed when they exceed it or the buffer is null (0).
int ReadSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                const WCHAR* value_name, void* buffer, DWORD* size);
int ReadDwordSetting(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                     const WCHAR* value_name, DWORD* destination);

// Password forms.
WCHAR XorScramble(WCHAR c);
// Writes 2 x length hex digits, no terminator; output holds 2 x length + 1.
void HexScrambleEncode(const WCHAR* text, WCHAR* output);
// Clears size bytes of output, then decodes; the result is always
// terminated inside the size and cut short when it would not fit.
void HexScrambleDecode(const WCHAR* hex, WCHAR* output, int32_t size);

// The groups that are plain lists of values (values.def).
#define PRN_TEXT(group, name, value, max_length)                                 \
  int Get##group##name(const DriverDevMode* record, WCHAR* buffer, DWORD* size); \
  int Set##group##name(const DriverDevMode* record, const WCHAR* text);
#define PRN_PASSWORD(group, name, value, max_length) PRN_TEXT(group, name, value, max_length)
#define PRN_NUMBER(group, name, value, fallback, lo, hi)              \
  int Get##group##name(const DriverDevMode* record, int32_t* out); \
  int Set##group##name(const DriverDevMode* record, int32_t number);
#define PRN_SWITCH(group, name, value)                \
  int Get##group##name(const DriverDevMode* record); \
  int Set##group##name(const DriverDevMode* record, int32_t on);
#define PRN_DWORD(group, name, value)                              \
  int Get##group##name(const DriverDevMode* record, DWORD* out); \
  int Set##group##name(const DriverDevMode* record, DWORD number);
#include "settings/values.def"

// Save-As option sets: a default set and numbered sets 0..9999, -999..-1.
const WCHAR* SaveAsStringValueName(int32_t index);
const WCHAR* SaveAsDwordValueName(int32_t index);
int SetDefaultSaveAsDword(const DriverDevMode* record, int32_t index, DWORD value);
int GetDefaultSaveAsDword(const DriverDevMode* record, int32_t index, DWORD* value);
int SetSaveAsSetDword(const DriverDevMode* record, int32_t index, int32_t set, DWORD value);
int GetSaveAsSetDword(const DriverDevMode* record, int32_t index, int32_t set, DWORD* value);
int SetDefaultSaveAsString(const DriverDevMode* record, int32_t index, const WCHAR* text);
int GetDefaultSaveAsString(const DriverDevMode* record, int32_t index, WCHAR* buffer, DWORD* size);
int SetSaveAsSetString(const DriverDevMode* record, int32_t index, int32_t set, const WCHAR* text);
int GetSaveAsSetString(const DriverDevMode* record, int32_t index, int32_t set, WCHAR* buffer, DWORD* size);
int DeleteSaveAsSet(const DriverDevMode* record, int32_t set);

}  // extern "C"

// ---- The table of every operation, for the tool and the tests -------------
namespace prn::settings {

template <typename T>
using fn_type = T;

enum class SettingKind : uint8_t {
#define PRN_KIND(kind, getter, setter) kind,
#include "settings/kinds.def"
};

union SettingGetter {
#define PRN_KIND(kind, getter, setter) fn_type<getter> kind;
#include "settings/kinds.def"
};
union SettingSetter {
#define PRN_KIND(kind, getter, setter) fn_type<setter> kind;
#include "settings/kinds.def"
};

// The group a row of values.def belongs to in the table. The post-print
// operations carry no group prefix (an empty group token), but the table
// still names their group.
constexpr const char* group_name(const char* group_token) { return group_token[0] ? group_token : "PostPrint"; }

struct SettingOperation {
  const char* group;        // "Pdf", "SaveAsDefault", ...
  const char* name;         // "JpegQuality": Get/Set + group + name
  const WCHAR* value_name;  // the registry value
  const WCHAR* pattern;     // its key below the root, "%s" = printer key name
  SettingKind kind;
  SettingGetter get;
  SettingSetter set;
  // What the setter takes beyond its kind, for messages: a number's range,
  // a text's most characters (0: no limit of its own).
  int32_t lo, hi;
  uint32_t max_length;
};

extern const SettingOperation kSettingOperations[];
extern const uint32_t kSettingOperationCount;

const char* kind_name(SettingKind kind);

}  // namespace prn::settings
