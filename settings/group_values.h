// The encodings that only the later groups use, in the manner of values.h:
// list entries addressed by index, program texts, and the hex password.
#pragma once

#include "settings/values.h"

namespace prn::settings::values {

// Entry `index` of a list is the value "<prefix><index + 1>": index 0 is
// "Font 1". The number is formed in 64 bits, so index 2147483647 names
// "... 2147483648" rather than overflowing. For an entry row, Row::value
// holds the prefix.
int get_entry(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size, int32_t index);
int set_entry(const DriverDevMode* record, const Row& row, const WCHAR* text, int32_t index);

// Text of any length whose getter needs a buffer: no size query with a null
// one (the caller finds the size with a buffer and a size of 0).
int get_program(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size);
int set_program(const DriverDevMode* record, const Row& row, const WCHAR* text);

// A password in the hex form: two digits per code unit. Only code units up
// to 255 survive the form, and the 520-byte buffers hold 129 of them.
constexpr uint32_t kHexPasswordMax = 129;
// *size is the byte size of the caller's buffer; it is only read.
int get_hex_password(const DriverDevMode* record, const Row& row, WCHAR* buffer, int32_t* size);
int set_hex_password(const DriverDevMode* record, const Row& row, const WCHAR* password);

}  // namespace prn::settings::values
