// The few fields of the device-mode record that the settings store reads.
#pragma once

#include "devmode/devmode.h"

namespace prn::settings::record {

constexpr uint32_t kDeviceNameUnits = devmode::bytes::dmDeviceName / 2;
constexpr uint32_t kUserSidUnits = devmode::bytes::UserSid / 2;

using devmode::printer_id;
using devmode::protected_mode_root;

// Copies a text field of `units` code units, up to its terminator or its
// end, into out (capacity in units, terminator included). False when it
// does not fit.
inline bool copy_text(const WCHAR* field, uint32_t units, WCHAR* out, uint32_t capacity) {
  uint32_t n = 0;
  if (!field) units = 0;
  while (n < units && devmode::text_unit(field, n)) n++;
  if (n + 1 > capacity) return false;
  for (uint32_t i = 0; i < n; i++) out[i] = devmode::text_unit(field, i);
  out[n] = 0;
  return true;
}

}  // namespace prn::settings::record
