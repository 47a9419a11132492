// The few fields of the device-mode record that the settings store reads.
#pragma once

#include "settings/settings.h"

namespace prn::settings::record {

constexpr uint32_t kDeviceNameOffset = 0;
constexpr uint32_t kDeviceNameUnits = 32;
constexpr uint32_t kUserSidOffset = 4460;
constexpr uint32_t kUserSidUnits = 256;
constexpr uint32_t kPrinterIdOffset = 6803;
constexpr uint32_t kRegistryFlagsOffset = 6807;
constexpr unsigned char kProtectedModeRoot = 0x01;

inline const unsigned char* bytes(const DriverDevMode* r) { return reinterpret_cast<const unsigned char*>(r); }

// Unit i of a text field, read byte by byte: the fields need not be aligned.
inline WCHAR unit(const DriverDevMode* r, uint32_t offset, uint32_t i) {
  const unsigned char* b = bytes(r) + offset + 2 * i;
  return static_cast<WCHAR>(b[0] | (b[1] << 8));
}

inline int32_t printer_id(const DriverDevMode* r) {
  const unsigned char* b = bytes(r) + kPrinterIdOffset;
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

inline bool protected_mode_root(const DriverDevMode* r) {
  return (bytes(r)[kRegistryFlagsOffset] & kProtectedModeRoot) != 0;
}

// Copies a text field, up to its terminator or its capacity, into out
// (capacity in units, terminator included). False when it does not fit.
inline bool copy_text(const DriverDevMode* r, uint32_t offset, uint32_t units, WCHAR* out, uint32_t capacity) {
  uint32_t n = 0;
  while (n < units && unit(r, offset, n)) n++;
  if (n + 1 > capacity) return false;
  for (uint32_t i = 0; i < n; i++) out[i] = unit(r, offset, i);
  out[n] = 0;
  return true;
}

}  // namespace prn::settings::record
