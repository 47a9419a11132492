// The generic getter and setter of each value encoding. Every group
// operation is one of these applied to a row of its table (values.def), so
// a behaviour lives in one place however many settings share it.
#pragma once

#include "settings/settings.h"

namespace prn::settings::values {

struct Row {
  const WCHAR* pattern;  // key below SettingsRootKey, "%s" = printer key name
  const WCHAR* value;    // value name
  int32_t fallback;      // number getters: answer when nothing can be read
  int32_t lo, hi;        // number setters: accepted range
  uint32_t max_length;   // text and password setters: code units
};

// Short texts (numbers, switches) are at most 8 code units. The read buffer
// has one unit more than that, for the terminator that other registry
// writers (and Windows itself) store after the text.
constexpr uint32_t kShortTextUnits = 8;

// A number or switch as stored: text, or a REG_DWORD that someone wrote
// with a registry tool where text is expected.
struct ShortValue {
  enum class Is : uint8_t { missing, text, dword } is = Is::missing;
  uint32_t length = 0;  // text: units up to the first null
  DWORD dword = 0;
  WCHAR text[kShortTextUnits + 1] = {};
};
// Missing also when unreadable or longer than kShortTextUnits.
ShortValue read_short(const DriverDevMode* record, const WCHAR* root, const WCHAR* pattern,
                      const WCHAR* value_name);

// What the number and switch getters make of a short value.
int32_t number_of(const ShortValue& v, int32_t fallback);
bool switch_of(const ShortValue& v);

int get_text(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size);
int set_text(const DriverDevMode* record, const Row& row, const WCHAR* text);
int get_password(const DriverDevMode* record, const Row& row, WCHAR* buffer, DWORD* size);
int set_password(const DriverDevMode* record, const Row& row, const WCHAR* text);
int get_number(const DriverDevMode* record, const Row& row, int32_t* out);
int set_number(const DriverDevMode* record, const Row& row, int32_t value);
int get_switch(const DriverDevMode* record, const Row& row);
int set_switch(const DriverDevMode* record, const Row& row, int32_t on);
int get_dword(const DriverDevMode* record, const Row& row, DWORD* out);
int set_dword(const DriverDevMode* record, const Row& row, DWORD value);

// Password setters copy into a work buffer of this many units.
constexpr uint32_t kPasswordUnits = 64;

}  // namespace prn::settings::values
