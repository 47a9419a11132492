// The shared object's counterpart of the DLL's version resource: a marker that
// `strings` shows. Loading the library runs nothing of ours.
#include "prnrelay_version.h"

[[gnu::used]] static const char kPrnRelayVersion[] = "prnrelay " PRN_VERSION_TEXT;
