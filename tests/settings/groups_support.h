// Small helpers the settings-group suites share.
#pragma once

#include "fixture.h"
#include "settings/groups.h"

namespace prn::test {

// The operation table the tool works from, by the names the suites use.
using prn::settings::kSettingOperationCount;
using prn::settings::kSettingOperations;
using prn::settings::SettingKind;
using prn::settings::SettingOperation;

// Text of n characters that differ from their neighbours, so a cut or
// shifted copy shows.
inline wstring varied(size_t n, WCHAR first = 'a') {
  wstring s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<WCHAR>(first + i % 26));
  return s;
}

// A buffer of wide characters filled with a mark, to see what was written.
struct Marked {
  static constexpr WCHAR kMark = 0x2323;
  std::vector<WCHAR> units;
  explicit Marked(size_t n) : units(n, kMark) {}
  WCHAR* data() { return units.data(); }
  DWORD bytes() const { return static_cast<DWORD>(units.size() * sizeof(WCHAR)); }
  bool untouched() const {
    for (WCHAR c : units)
      if (c != kMark) return false;
    return true;
  }
  wstring text() const { return wstring(units.data()); }
};

}  // namespace prn::test
