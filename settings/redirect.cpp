// The redirect-printer operations on the list as a whole; the single values
// of the group are rows of redirect.def.
#include "settings/groups.h"

extern "C" int GetFirstRedirectPrinter(const DriverDevMode* record, WCHAR* buffer, DWORD* size) {
  if (!record) return 0;
  return GetRedirectPrinter(record, buffer, size, 0) ? 1 : 0;
}

extern "C" int SetSingleRedirectPrinter(const DriverDevMode* record, const WCHAR* name) {
  if (!record || !name || !name[0]) return 0;
  // The entry goes first: when it cannot be written the count still
  // describes the list that is stored.
  if (!SetRedirectPrinter(record, name, 0)) return 0;
  return SetRedirectPrinterCount(record, 1);
}
