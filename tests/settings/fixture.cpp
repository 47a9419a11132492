/*
 * Gives a settings test its printer and a direct view of the registry behind it. SetUp counts the
 * open resources first, then names the printer and registers its key for deletion. The helpers
 * open and close a key within each call, so that TearDown's count can match the first one.
 * TearDown compares before it deletes, and with EXPECT, so a mismatch still leaves the keys
 * cleaned up.
 */
#include "fixture.h"

#include <atomic>

namespace prn::test {

// Joins byte pairs low byte first: 41 00 42 00 reads as "AB", with or without a null after it. A
// last odd byte is ignored.
wstring Stored::text() const {
  wstring t;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    WCHAR c = static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
    if (!c) break;
    t.push_back(c);
  }
  return t;
}

// "AB" must be 6 bytes: two units and a null. An empty text must be 0 bytes, so a lone null fails.
bool Stored::is_text(const wstring& expected) const {
  if (type != REG_SZ) return false;
  const size_t n = expected.size() * 2;
  if (n == 0) return bytes.empty();
  return bytes.size() == n + 2 && bytes[n] == 0 && bytes[n + 1] == 0 && text() == expected;
}

SettingsTest::SettingsTest() { devmode::init_record(&record_); }

namespace {
// Third test of process 4321: 4321 * 1000 + 3 = 4321003. The largest result, 99999999, fits an
// int32_t.
std::atomic<int32_t> g_ids{0};
}

void SettingsTest::SetUp() {
  before_ = OpenResources::now();
  set_device_name(unique_name("prn"));
  // Printer numbers of this process and test: no other test's map entry.
  set_printer_id(process::self_id() % 100000 * 1000 + ++g_ids % 1000);
  owns(printer_path());
}

void SettingsTest::TearDown() {
  EXPECT_EQ(OpenResources::now(), before_) << "the operations left something open";
  for (auto& path : cleanup_) delete_tree(path);
}

void SettingsTest::set_device_name(const wstring& name) {
  devmode::set_device_name(&record_, name.c_str());
  // Paths use at most the first 32 units of the name, while the record is handed all of it.
  printer_ = name.substr(0, 32);
}

void SettingsTest::set_printer_id(int32_t id) {
  printer_id_ = id;
  devmode::set_printer_id(&record_, id);
}

void SettingsTest::set_protected_mode(bool on, const wstring& sid) {
  devmode::set_protected_mode_root(&record_, on);
  devmode::set_user_sid(&record_, sid.c_str());
}

// Lies beside the printer's key, not below it, so deleting the printer's tree does not remove it.
wstring SettingsTest::map_path(int32_t id) const {
  return root() + W("\\PrinterIDs\\") + W(std::to_string(id));
}

void SettingsTest::put(const wstring& path, const wstring& value, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  WCHAR no_class[1] = {0};
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, no_class, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS)
      << U8(path);
  EXPECT_EQ(::RegSetValueExW(key, value.c_str(), 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

void SettingsTest::put_exact(const wstring& path, const wstring& value, const wstring& text) {
  wstring data = text + W("X");  // the unit after the text is not null
  put(path, value, REG_SZ, data.data(), static_cast<DWORD>(2 * text.size()));
}

void SettingsTest::put_terminated(const wstring& path, const wstring& value, const wstring& text) {
  put(path, value, REG_SZ, text.c_str(), static_cast<DWORD>(2 * text.size() + 2));
}

void SettingsTest::put_dword(const wstring& path, const wstring& value, DWORD v) {
  put(path, value, REG_DWORD, &v, 4);
}

std::optional<Stored> SettingsTest::get(const wstring& path, const wstring& value) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  Stored s;
  DWORD size = 0;
  std::optional<Stored> out;
  if (::RegQueryValueExW(key, value.c_str(), nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
    // A value of 0 bytes comes back as an empty Stored; nullopt means the key or value could not
    // be read.
    s.bytes.resize(size);
    if (::RegQueryValueExW(key, value.c_str(), nullptr, &s.type, s.bytes.data(), &size) == ERROR_SUCCESS) {
      s.bytes.resize(size);
      out = s;
    }
  }
  ::RegCloseKey(key);
  return out;
}

bool SettingsTest::key_exists(const wstring& path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

// RegDeleteKeyW refuses a key that has subkeys, so children go first. Their names are collected
// beforehand because deleting during the enumeration would shift the indexes.
void SettingsTest::delete_tree(const wstring& path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  std::vector<wstring> children;
  for (DWORD i = 0;; i++) {
    WCHAR name[256];
    DWORD n = 256;
    if (::RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, n);
  }
  ::RegCloseKey(key);
  for (auto& child : children) delete_tree(path + W("\\") + child);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

}  // namespace prn::test
