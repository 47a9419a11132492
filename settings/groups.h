// The operations of the settings groups that need more than the row kinds of
// settings.h: list entries, program texts and the hex password (rows of
// values.def), the watermark and Bates groups, which open the registry
// themselves, and the redirect-printer operations on the list as a whole.
#pragma once

#include "settings/settings.h"

extern "C" {

#define PRN_ENTRY(group, name, prefix)                                                                 \
  int Get##group##name(const DriverDevMode* record, WCHAR* buffer, DWORD* size, int32_t index);      \
  int Set##group##name(const DriverDevMode* record, const WCHAR* text, int32_t index);
#define PRN_PROGRAM(group, name, value)                                           \
  int Get##group##name(const DriverDevMode* record, WCHAR* buffer, DWORD* size); \
  int Set##group##name(const DriverDevMode* record, const WCHAR* text);
#define PRN_HEX_PASSWORD(group, name, value)                                        \
  int Get##group##name(const DriverDevMode* record, WCHAR* buffer, int32_t* size); \
  int Set##group##name(const DriverDevMode* record, const WCHAR* password);
#include "settings/values.def"

// Watermark image: a non-zero `portrait` picks the portrait value of each
// pair, zero the landscape one. The path getter's capacity counts bytes; a
// null buffer asks for the bytes needed.
int SetWatermarkImagePath(const DriverDevMode* record, const WCHAR* path, int32_t portrait);
int GetWatermarkImagePath(const DriverDevMode* record, WCHAR* buffer, DWORD* capacity, int32_t portrait);
DWORD GetWatermarkBrightness(const DriverDevMode* record, int32_t portrait);
int SetWatermarkBrightness(const DriverDevMode* record, DWORD brightness, int32_t portrait);
DWORD GetWatermarkPosition(const DriverDevMode* record, int32_t portrait);
int SetWatermarkPosition(const DriverDevMode* record, DWORD position, int32_t portrait);

// Bates numbering: one value of format `index`, or "Number of Formats" (any
// letter case) beside the formats. The getter's capacity counts characters.
int GetBatesFormatValue(const DriverDevMode* record, int32_t index, const WCHAR* name, WCHAR* buffer,
                        DWORD* capacity);
int SetBatesFormatValue(const DriverDevMode* record, int32_t index, const WCHAR* name, const WCHAR* text);

// Redirect printing: the first entry, and a list of exactly one entry.
int GetFirstRedirectPrinter(const DriverDevMode* record, WCHAR* buffer, DWORD* size);
int SetSingleRedirectPrinter(const DriverDevMode* record, const WCHAR* name);

}  // extern "C"
