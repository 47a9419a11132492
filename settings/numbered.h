// The numbered keys of a printer, Save-As sets and Bates formats, as the
// store holds them, for whoever shows a printer's whole tree (the tool's
// list). Keys are handed to a visitor while the enumeration holds them, so
// nothing is allocated.
#pragma once

#include "settings/settings.h"

namespace prn::settings {

enum class NumberedGroup : uint8_t { save_as_sets, bates_formats };

struct NumberedKey {
  const WCHAR* name;     // the subkey's own name, terminated
  bool canonical;        // the decimal form the operations write ("7", "-3"): they reach it as `number`
  int32_t number;        // when canonical
  const WCHAR* root;     // the root it lies below: the Save-As reads follow the protected-mode flag
  const WCHAR* pattern;  // its key below the root, "%s" the printer key name
};

using NumberedVisit = void (*)(void* context, const NumberedKey& key);
using NameVisit = void (*)(void* context, const WCHAR* name);

// Every subkey of the printer's Save-As or Bates key whose name reads as a
// number in some form ("3", and also "010", "+3", " 3", "0x1f", which no
// operation reaches), in the store's order. Nothing when the key is missing.
void enumerate_numbered(const DriverDevMode* record, NumberedGroup group, NumberedVisit visit, void* context);

// The names of the values of a key that enumerate_numbered handed over.
void enumerate_value_names(const DriverDevMode* record, const NumberedKey& key, NameVisit visit, void* context);

// One value of such a key straight from the store, by the size protocol of
// ReadSetting, with its registry type in *type.
int read_numbered_value(const DriverDevMode* record, const NumberedKey& key, const WCHAR* value_name, void* buffer,
                        DWORD* size, DWORD* type);

template <typename Visit>
void each_numbered(const DriverDevMode* record, NumberedGroup group, Visit visit) {
  enumerate_numbered(
      record, group, [](void* c, const NumberedKey& key) { (*static_cast<Visit*>(c))(key); }, &visit);
}

template <typename Visit>
void each_value_name(const DriverDevMode* record, const NumberedKey& key, Visit visit) {
  enumerate_value_names(
      record, key, [](void* c, const WCHAR* name) { (*static_cast<Visit*>(c))(name); }, &visit);
}

}  // namespace prn::settings
