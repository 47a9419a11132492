// A printer of its own for each settings test: a device-mode record whose
// name and printer number nobody else uses, direct registry access to its
// keys for fixtures and checks, and cleanup of everything it created (on
// Wine the registry is shared by every test of the run).
#pragma once

#include "settings/settings.h"
#include "support/support.h"

#include <optional>
#include <vector>

namespace prn::test {

struct Stored {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  // The text the bytes hold, up to the first null.
  wstring text() const;
  // As the setters leave a text on both legs: its code units and the null
  // that follows them in memory, which the registry stores although the
  // count leaves it out; an empty text as 0 bytes.
  bool is_text(const wstring& expected) const;
};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest();
  void SetUp() override;
  void TearDown() override;

  const DriverDevMode* record() const { return &record_; }
  void set_device_name(const wstring& name);
  void set_printer_id(int32_t id);
  void set_protected_mode(bool on, const wstring& sid = W("S-1-5-21-1-2-3-1001"));
  int32_t printer_id() const { return printer_id_; }
  const wstring& printer() const { return printer_; }

  // Paths below HKEY_CURRENT_USER.
  static wstring root() { return SettingsRootKey; }
  wstring printer_path() const { return root() + W("\\") + printer_; }
  wstring group_path(const wstring& below_printer) const { return printer_path() + W("\\") + below_printer; }
  wstring map_path(int32_t id) const;

  // Direct registry access. put_exact stores exactly the bytes given, on
  // both legs (the unit after them in memory is not null).
  static void put(const wstring& path, const wstring& value, DWORD type, const void* data, DWORD bytes);
  static void put_exact(const wstring& path, const wstring& value, const wstring& text);
  static void put_terminated(const wstring& path, const wstring& value, const wstring& text);
  static void put_dword(const wstring& path, const wstring& value, DWORD v);
  static std::optional<Stored> get(const wstring& path, const wstring& value);
  static bool key_exists(const wstring& path);
  static void delete_tree(const wstring& path);
  // Remembers a path to delete after the test.
  void owns(const wstring& path) { cleanup_.push_back(path); }

 private:
  DriverDevMode record_{};
  wstring printer_;
  int32_t printer_id_ = 0;
  std::vector<wstring> cleanup_;
  OpenResources before_{};
};

}  // namespace prn::test
