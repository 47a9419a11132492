// Where a printer's settings live: the settings root, the printer-ID map and
// the printer key name.
#include "handle.h"
#include "settings/record.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "settings/text.h"

extern "C" const WCHAR SettingsRootKey[] = WSTR("SOFTWARE\\Quorvane Software LLC");

namespace prn::settings {
namespace {

constexpr WCHAR kPrinterIdMap[] = WSTR("SOFTWARE\\Quorvane Software LLC\\PrinterIDs\\");
constexpr WCHAR kPrinterNameValue[] = WSTR("Printer name");
// The device name and its terminator.
constexpr DWORD kMinimumBytes = 2 * (record::kDeviceNameUnits + 1);

// The map entry's name, when it is there, not empty and terminated inside
// the buffer; the buffer is left cleared otherwise.
bool mapped_name(const DriverDevMode* r, WCHAR* buffer, DWORD size) {
  WCHAR path[64];
  if (!text::Builder(path, 64).add(kPrinterIdMap).add_decimal(record::printer_id(r)).ok()) return false;
  unique_hkey key;
  if (!store::open(path, KEY_READ, key)) return false;
  DWORD got = size;
  LSTATUS status = os::RegQueryValueExW(key.get(), kPrinterNameValue, nullptr, nullptr,
                                        reinterpret_cast<LPBYTE>(buffer), &got);
  key.reset();
  if (status == ERROR_SUCCESS && got <= size) {
    // Text written by other tools carries its terminator; ours does not.
    uint32_t n = text::length_within(buffer, (got + 1) / 2);
    if (n > 0 && n < size / 2) {
      text::clear(buffer + n, size - 2 * n);  // nothing but the name stays
      return true;
    }
  }
  text::clear(buffer, size);
  return false;
}

}  // namespace
}  // namespace prn::settings

extern "C" void ResolvePrinterKeyName(const DriverDevMode* r, WCHAR* buffer, DWORD size) {
  using namespace prn::settings;
  if (!buffer || size < 2) return;
  text::clear(buffer, size);
  // Too small for the device name: an empty name rather than a cut one,
  // which could name another printer's key.
  if (!r || size < kMinimumBytes) return;
  if (mapped_name(r, buffer, size)) return;
  record::copy_text(prn::devmode::device_name(r), record::kDeviceNameUnits, buffer, size / 2);
}
