// The shared object's counterpart of the DLL's version resource: a marker that
// `strings` shows. Loading the library runs nothing of ours.
#include "prnrelay_version.h"
#include "settings/settings.h"

// Retained: the linker's section collection would drop what nothing calls.
[[gnu::used, gnu::retain]] static const char kPrnRelayVersion[] = "prnrelay " PRN_VERSION_TEXT;

// The settings layer ships inside the library for the code linked with it,
// though no export calls it: this reference keeps its operation table, and
// through the table every operation and the accessors they use.
[[gnu::used, gnu::retain]] static const void* const kSettingsLayer = prn::settings::kSettingOperations;
