// Small registry helpers shared by the registry tests of both legs.
#pragma once

#include "platform/handle.h"
#include "support/support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace prn::test::reg {

using Bytes = std::vector<BYTE>;

inline Bytes bytes_of(const wstring& text) {
  Bytes b(text.size() * sizeof(WCHAR));
  if (!b.empty()) std::memcpy(b.data(), text.data(), b.size());
  return b;
}

struct Opened {
  LSTATUS status;
  unique_hkey key;
};

inline Opened open(HKEY base, const wstring& path, REGSAM access = KEY_ALL_ACCESS) {
  Opened o{0, {}};
  o.status = os::RegOpenKeyExW(base, path.c_str(), 0, access, o.key.put());
  return o;
}

inline Opened create(HKEY base, const wstring& path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  Opened o{0, {}};
  o.status = os::RegCreateKeyExW(base, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                 o.key.put(), disposition);
  return o;
}

// Stores exactly these bytes: what follows them in memory is not a null code
// unit, so the registry adds no terminator to a text.
inline LSTATUS set(HKEY key, const wstring& name, DWORD type, const Bytes& data) {
  Bytes padded = data;
  padded.insert(padded.end(), {0xEE, 0xEE});
  return os::RegSetValueExW(key, name.c_str(), 0, type, data.empty() ? nullptr : padded.data(),
                            static_cast<DWORD>(data.size()));
}

struct Value {
  LSTATUS status;
  DWORD type;
  Bytes data;
};

// Reads a value whole: asks the size, then reads.
inline Value query(HKEY key, const wstring& name) {
  Value v{0, REG_NONE, {}};
  DWORD size = 0;
  v.status = os::RegQueryValueExW(key, name.c_str(), nullptr, &v.type, nullptr, &size);
  if (v.status != ERROR_SUCCESS) return v;
  v.data.resize(size + 2);
  v.status = os::RegQueryValueExW(key, name.c_str(), nullptr, &v.type, v.data.data(), &size);
  v.data.resize(size);
  return v;
}

// Names of the subkeys, in the order the registry gives them.
inline std::vector<wstring> subkeys(HKEY key) {
  std::vector<wstring> out;
  for (DWORD i = 0;; i++) {
    WCHAR name[256];
    DWORD size = 256;
    if (os::RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, size);
  }
  return out;
}

// Deletes a key and everything below it.
inline void delete_tree(HKEY base, const wstring& path) {
  {
    Opened o = open(base, path);
    if (o.status != ERROR_SUCCESS) return;
    for (const wstring& sub : subkeys(o.key.get())) delete_tree(o.key.get(), sub);
  }
  os::RegDeleteKeyW(base, path.c_str());
}

// A fresh key below HKCU\Software for one test, deleted after it; checks
// that the test left no key open.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = OpenResources::now();
    path_ = W("Software\\") + unique_name("prnrelay-test");
    Opened o = create(HKEY_CURRENT_USER, path_);
    ASSERT_EQ(o.status, ERROR_SUCCESS);
    root_ = std::move(o.key);
  }
  void TearDown() override {
    root_.reset();
    delete_tree(HKEY_CURRENT_USER, path_);
    EXPECT_EQ(open(HKEY_CURRENT_USER, path_).status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenResources::now(), before_);
  }
  HKEY root() const { return root_.get(); }

  OpenResources before_{};
  wstring path_;
  unique_hkey root_;
};

}  // namespace prn::test::reg
