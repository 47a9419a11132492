// Loading the library runs nothing of ours: the relay starts with WaitForPrnPipe.
#include "platform.h"
#include "settings/settings.h"

// The settings layer ships inside the library for the code linked with it,
// though no export calls it: the entry point's read of this reference keeps
// its operation table, and through the table every operation and the
// accessors they use.
static const void* const volatile kSettingsLayer = prn::settings::kSettingOperations;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  static_cast<void>(kSettingsLayer);
  return TRUE;
}
