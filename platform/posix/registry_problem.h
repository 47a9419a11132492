// How the native registry store of this process stands, for a program that
// tells its user (the prnrelay tool): the registry calls themselves answer
// only with Windows errors, and the settings getters with their defaults.
#pragma once

#include "win32api.h"

#include <string>

namespace prn::posix {

struct RegistryStoreState {
  std::string path;        // the store's file (or the directory refused)
  bool usable = false;     // opened; when false every call fails with `error`
  bool read_only = false;  // opened for reading only: writes fail with ERROR_ACCESS_DENIED
  DWORD error = 0;         // the refusal, or the last failure of the database since it opened
  std::string reason;      // that failure in a few words; empty when there was none
};

// Opens the store the environment names now, if it is not open yet, and
// says how it stands.
RegistryStoreState registry_store_state();

}  // namespace prn::posix
