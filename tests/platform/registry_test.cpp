// The registry as the settings layer relies on it. The same tests run against
// the platform's registry under Wine and against our store natively.
#include "registry_support.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace prn::test::reg {
namespace {

constexpr LSTATUS kOk = ERROR_SUCCESS;

TEST_F(RegistryTest, CreatesEveryLevelAndOpensByAnyCase) {
  DWORD disposition = 0;
  Opened made = create(root(), W("Alpha\\Beta\\Gamma"), KEY_ALL_ACCESS, &disposition);
  ASSERT_EQ(made.status, kOk);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(create(root(), W("ALPHA\\beta\\gamma"), KEY_ALL_ACCESS, &disposition).status, kOk);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // Runs of backslashes inside a path separate like one.
  for (const char* path : {"alpha\\BETA\\Gamma", "Alpha\\\\Beta\\Gamma", "Alpha\\Beta\\Gamma\\"}) {
    Opened o = open(root(), W(path), KEY_READ);
    EXPECT_EQ(o.status, kOk) << path;
  }
  // Names keep the case they were created with.
  EXPECT_EQ(subkeys(root()), std::vector<wstring>{W("Alpha")});

  // Folding beyond ASCII: Latin-1, Latin Extended, Greek, Cyrillic, Armenian.
  ASSERT_EQ(create(root(), W("\xC3\xA9t\xC3\xA9-\xC5\x93-\xCF\x89mega-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xD5\xA1")).status, kOk);
  Opened upper = open(root(), W("\xC3\x89T\xC3\x89-\xC5\x92-\xCE\xA9MEGA-\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7-\xD4\xB1"));
  EXPECT_EQ(upper.status, kOk);
  // ...but distinct letters stay distinct.
  EXPECT_EQ(open(root(), W("ete-\xC5\x93-\xCF\x89mega-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xD5\xA1")).status,
            ERROR_FILE_NOT_FOUND);
  // Letters whose upper case has a lower case of its own fold to themselves:
  // micro sign and mu, final sigma and sigma, dotless i and I.
  struct Pair {
    const char *name, *other;
    bool same;
  } pairs[] = {
      {"\xC2\xB5", "\xCE\x9C", false},          // U+00B5, U+039C
      {"\xCF\x82", "\xCE\xA3", false},          // U+03C2, U+03A3
      {"\xC4\xB1", "I", false},                   // U+0131
      {"\xCF\x83", "\xCE\xA3", true},           // U+03C3, U+03A3
      {"\xE1\xBE\x80", "\xE1\xBE\x88", true},  // U+1F80, U+1F88
  };
  for (const Pair& p : pairs) {
    wstring name = W("pair-") + W(p.name), other = W("pair-") + W(p.other);
    ASSERT_EQ(create(root(), name).status, kOk) << p.name;
    EXPECT_EQ(open(root(), other).status, p.same ? kOk : ERROR_FILE_NOT_FOUND) << p.name;
    ASSERT_EQ(os::RegDeleteKeyW(root(), name.c_str()), kOk);
  }

  // Value names fold the same way.
  Opened k = open(root(), W("Alpha"));
  ASSERT_EQ(set(k.key.get(), W("\xD0\x98\xD0\xBC\xD1\x8F"), REG_DWORD, Bytes{1, 2, 3, 4}), kOk);
  Value v = query(k.key.get(), W("\xD0\xB8\xD0\x9C\xD0\xAF"));
  EXPECT_EQ(v.status, kOk);
  EXPECT_EQ(v.data, (Bytes{1, 2, 3, 4}));
}

TEST_F(RegistryTest, PathErrors) {
  const wstring name255(255, WCHAR('n'));
  const wstring name300(300, WCHAR('n'));
  struct Case {
    wstring path;
    LSTATUS status;  // of create, and of open once create ran
  } cases[] = {
      {W("\\Leading"), ERROR_BAD_PATHNAME},
      {W("\\"), ERROR_BAD_PATHNAME},
      {W("Missing\\Deeper"), kOk},
      {name255, kOk},
      {W("ok\\") + name300, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(root(), c.path).status, c.status) << U8(c.path);
    Opened opened = open(root(), c.path);
    EXPECT_EQ(opened.status, c.status) << U8(c.path);
    EXPECT_EQ(opened.key.get() != nullptr, c.status == kOk);
  }
  EXPECT_EQ(open(root(), W("Missing\\Deeper\\Still")).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(root(), W("Absent")).status, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValuesKeepTypeAndBytes) {
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<BYTE>(i * 7);
  struct Case {
    const char* name;
    DWORD type;
    Bytes data;
  } cases[] = {
      {"Text", REG_SZ, bytes_of(W("Yes"))},  // no terminator
      {"Empty", REG_SZ, {}},
      {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"Binary", REG_BINARY, {0, 1, 0, 0, 255}},
      {"Odd", REG_BINARY, {9, 8, 7}},
      {"Multi", REG_MULTI_SZ, bytes_of(wstring(W("a")) + WCHAR(0) + W("b") + WCHAR(0) + WCHAR(0))},
      {"Big", REG_BINARY, big},
      {"", REG_SZ, bytes_of(W("default value"))},
  };
  for (const Case& c : cases) ASSERT_EQ(set(root(), W(c.name), c.type, c.data), kOk) << c.name;
  for (const Case& c : cases) {
    Value v = query(root(), W(c.name));
    EXPECT_EQ(v.status, kOk) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  // A later write replaces type and bytes; the name is looked up in any case.
  ASSERT_EQ(set(root(), W("TEXT"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
  Value v = query(root(), W("text"));
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v.data, (Bytes{1, 0, 0, 0}));
  // The null value name is the default value.
  DWORD size = 0;
  EXPECT_EQ(os::RegQueryValueExW(root(), nullptr, nullptr, nullptr, nullptr, &size), kOk);
  EXPECT_EQ(size, 26u);
}

// Windows NT stores the terminator that a text's count leaves out when it
// follows the text in memory; both legs then keep the same bytes.
TEST_F(RegistryTest, TextCountedWithoutItsTerminatorIsStoredWithItWhenOneFollows) {
  struct Case {
    const char* what;
    DWORD type;
    Bytes memory;  // the bytes at the data pointer, beyond the count too
    DWORD count;
    DWORD stored;
  } cases[] = {
      {"followed by a null", REG_SZ, {'Y', 0, 'e', 0, 's', 0, 0, 0}, 6, 8},
      {"followed by another unit", REG_SZ, {'Y', 0, 'e', 0, 's', 0, 'X', 0, 0, 0}, 6, 6},
      {"the count takes the null", REG_SZ, {'Y', 0, 'e', 0, 's', 0, 0, 0}, 8, 8},
      {"ending in a null already", REG_SZ, {'Y', 0, 0, 0, 0, 0}, 4, 4},
      {"an odd count", REG_SZ, {'Y', 0, 'e', 0, 's', 0, 0, 0, 0, 0}, 7, 9},
      {"one byte", REG_SZ, {'Q', 0, 0, 0}, 1, 1},
      {"empty", REG_SZ, {0, 0}, 0, 0},
      {"expandable text", REG_EXPAND_SZ, {'%', 0, 'x', 0, 0, 0}, 4, 6},
      {"text list", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}, 6, 8},
      {"binary", REG_BINARY, {'Y', 0, 'e', 0, 's', 0, 0, 0}, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(os::RegSetValueExW(root(), WSTR("v"), 0, c.type, c.memory.data(), c.count), kOk);
    Value v = query(root(), W("v"));
    ASSERT_EQ(v.status, kOk);
    EXPECT_EQ(v.data.size(), c.stored);
    EXPECT_TRUE(std::equal(v.data.begin(), v.data.end(), c.memory.begin()));
  }
}

// A text read into a buffer with room for one more code unit gets a null
// there, by a query as by an enumeration; the size stays the stored one.
// Other types get nothing after their bytes.
TEST_F(RegistryTest, TextReadWithRoomToSpareIsFollowedByANull) {
  struct Case {
    DWORD type;
    Bytes stored;
    DWORD capacity;
    bool null_after;
  } cases[] = {
      {REG_SZ, bytes_of(W("Yes")), 16, true},
      {REG_SZ, bytes_of(W("Yes")), 8, true},
      {REG_SZ, bytes_of(W("Yes")), 7, false},
      {REG_SZ, bytes_of(W("Yes")), 6, false},
      {REG_MULTI_SZ, bytes_of(W("Yes")), 16, true},
      {REG_BINARY, bytes_of(W("Yes")), 16, false},
      {REG_SZ, bytes_of(wstring(W("Ye")) + WCHAR(0)), 16, false},  // ends in a null already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.stored.size()) + " bytes in " +
                 std::to_string(c.capacity));
    Opened k = create(root(), W("One"));
    ASSERT_EQ(set(k.key.get(), W("v"), c.type, c.stored), kOk);
    for (bool enumerate : {false, true}) {
      SCOPED_TRACE(enumerate ? "RegEnumValueW" : "RegQueryValueExW");
      Bytes buffer(16, 0xEE);
      DWORD size = c.capacity;
      WCHAR name[8];
      DWORD name_size = 8;
      LSTATUS status =
          enumerate ? os::RegEnumValueW(k.key.get(), 0, name, &name_size, nullptr, nullptr, buffer.data(), &size)
                    : os::RegQueryValueExW(k.key.get(), WSTR("v"), nullptr, nullptr, buffer.data(), &size);
      ASSERT_EQ(status, kOk);
      EXPECT_EQ(size, c.stored.size());
      const auto n = static_cast<std::ptrdiff_t>(c.stored.size());
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.stored);
      EXPECT_EQ(Bytes(buffer.begin() + n, buffer.begin() + n + 2), c.null_after ? (Bytes{0, 0}) : (Bytes{0xEE, 0xEE}));
      EXPECT_TRUE(std::all_of(buffer.begin() + n + 2, buffer.end(), [](BYTE b) { return b == 0xEE; }));
    }
  }
}

TEST_F(RegistryTest, SizeProtocol) {
  const Bytes stored = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(set(root(), W("Six"), REG_BINARY, stored), kOk);
  ASSERT_EQ(set(root(), W("Zero"), REG_BINARY, {}), kOk);
  struct Case {
    const char* name;
    bool buffer;
    DWORD size;
    LSTATUS status;
    DWORD size_after;
    bool filled;
  } cases[] = {
      {"Six", false, 0, kOk, 6, false},                // no buffer: the size
      {"Six", false, 100, kOk, 6, false},
      {"Six", true, 5, ERROR_MORE_DATA, 6, false},     // too small: the size needed
      {"Six", true, 0, ERROR_MORE_DATA, 6, false},
      {"Six", true, 6, kOk, 6, true},                  // exact
      {"Six", true, 64, kOk, 6, true},                 // larger
      {"Zero", true, 0, kOk, 0, false},                // empty value, size 0
      {"Zero", false, 10, kOk, 0, false},
      {"Missing", true, 64, ERROR_FILE_NOT_FOUND, 64, false},
      {"Missing", false, 100, ERROR_FILE_NOT_FOUND, 0, false},  // a size query answers 0
  };
  for (const Case& c : cases) {
    Bytes buffer(64, 0xEE);
    DWORD size = c.size;
    DWORD type = 0;
    LSTATUS status = os::RegQueryValueExW(root(), W(c.name).c_str(), nullptr, &type, c.buffer ? buffer.data() : nullptr, &size);
    SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(c.buffer) + " size " + std::to_string(c.size));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(size, c.size_after);
    if (c.status != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    }
    if (c.filled) {
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
      EXPECT_EQ(buffer[6], 0xEE);  // nothing written beyond the value
    }
  }
  // A buffer without a size is refused, as is a size without its bytes.
  BYTE buffer[8];
  EXPECT_EQ(os::RegQueryValueExW(root(), WSTR("Six"), nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(os::RegSetValueExW(root(), WSTR("Six"), 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(query(root(), W("Six")).data, stored);
  // Neither buffer nor size: the value's existence.
  EXPECT_EQ(os::RegQueryValueExW(root(), WSTR("Six"), nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(os::RegQueryValueExW(root(), WSTR("Missing"), nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndDeleteValueIsExact) {
  ASSERT_EQ(create(root(), W("Parent\\Child")).status, kOk);
  {
    Opened parent = open(root(), W("Parent"));
    ASSERT_EQ(set(parent.key.get(), W("v"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
  }
  EXPECT_EQ(os::RegDeleteKeyW(root(), WSTR("Parent")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(root(), W("Parent\\Child")).status, kOk);  // nothing deleted
  EXPECT_EQ(os::RegDeleteKeyW(root(), WSTR("PARENT\\child")), kOk);
  EXPECT_EQ(os::RegDeleteKeyW(root(), WSTR("Parent\\Child")), ERROR_FILE_NOT_FOUND);
  {
    // The rights of the handle the key is named through do not matter.
    Opened reader = open(root(), W(""), KEY_QUERY_VALUE);
    EXPECT_EQ(os::RegDeleteKeyW(reader.key.get(), WSTR("Parent")), kOk);
  }
  EXPECT_EQ(open(root(), W("Parent")).status, ERROR_FILE_NOT_FOUND);
  // A key created again under the old name starts without the old values.
  Opened again = create(root(), W("Parent"));
  ASSERT_EQ(again.status, kOk);
  EXPECT_EQ(query(again.key.get(), W("v")).status, ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(set(root(), W("a"), REG_SZ, bytes_of(W("1"))), kOk);
  ASSERT_EQ(set(root(), W("b"), REG_SZ, bytes_of(W("2"))), kOk);
  EXPECT_EQ(os::RegDeleteValueW(root(), WSTR("A")), kOk);
  EXPECT_EQ(os::RegDeleteValueW(root(), WSTR("a")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(root(), W("a")).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(root(), W("b")).data, bytes_of(W("2")));
}

// Volatile keys live in memory on Windows: nothing below one may outlast it.
TEST_F(RegistryTest, BelowAVolatileKeyOnlyVolatileKeysAreCreated) {
  auto make = [&](const char* path, DWORD options) {
    HKEY key = nullptr;
    LSTATUS status = os::RegCreateKeyExW(root(), W(path).c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                                         nullptr);
    EXPECT_EQ(key != nullptr, status == kOk) << path;
    if (key) os::RegCloseKey(key);
    return status;
  };
  ASSERT_EQ(make("Lasting", REG_OPTION_NON_VOLATILE), kOk);
  ASSERT_EQ(make("Lasting\\Passing", REG_OPTION_VOLATILE), kOk);  // volatile below lasting is fine
  ASSERT_EQ(make("Passing\\Deeper", REG_OPTION_VOLATILE), kOk);  // every level made here is volatile
  struct Case {
    const char* path;
    DWORD options;
    LSTATUS status;
  } cases[] = {
      {"Passing\\Child", REG_OPTION_NON_VOLATILE, ERROR_CHILD_MUST_BE_VOLATILE},
      {"Passing\\Deeper\\Child", REG_OPTION_NON_VOLATILE, ERROR_CHILD_MUST_BE_VOLATILE},
      {"Lasting\\Passing\\A\\B", REG_OPTION_NON_VOLATILE, ERROR_CHILD_MUST_BE_VOLATILE},
      {"Passing\\Child", REG_OPTION_VOLATILE, kOk},
      {"Passing", REG_OPTION_NON_VOLATILE, kOk},  // opening an existing key asks nothing of it
      {"Lasting", REG_OPTION_VOLATILE, kOk},
      {"Lasting\\Other", REG_OPTION_NON_VOLATILE, kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(make(c.path, c.options), c.status) << c.path << " options " << c.options;
  // Nothing of a refused path was made; RegCreateKeyW makes lasting keys.
  EXPECT_EQ(open(root(), W("Lasting\\Passing\\A")).status, ERROR_FILE_NOT_FOUND);
  Opened passing = open(root(), W("Passing"));
  HKEY key = nullptr;
  EXPECT_EQ(os::RegCreateKeyW(passing.key.get(), WSTR("Plain"), &key), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(os::RegCreateKeyW(passing.key.get(), WSTR("Child"), &key), kOk);
  os::RegCloseKey(key);
}

TEST_F(RegistryTest, HandleOfDeletedKeyReportsKeyDeleted) {
  Opened held = create(root(), W("Doomed"));
  ASSERT_EQ(held.status, kOk);
  ASSERT_EQ(set(held.key.get(), W("v"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
  ASSERT_EQ(os::RegDeleteKeyW(root(), WSTR("Doomed")), kOk);
  HKEY k = held.key.get();
  DWORD size = 0;
  WCHAR name[16];
  DWORD name_size = 16;
  HKEY sub = nullptr;
  EXPECT_EQ(os::RegQueryValueExW(k, WSTR("v"), nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(set(k, W("w"), REG_DWORD, Bytes{2, 0, 0, 0}), ERROR_KEY_DELETED);
  EXPECT_EQ(os::RegDeleteValueW(k, WSTR("v")), ERROR_KEY_DELETED);
  EXPECT_EQ(os::RegEnumKeyExW(k, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(os::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(os::RegCreateKeyW(k, WSTR("Sub"), &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(open(root(), W("Doomed")).status, ERROR_FILE_NOT_FOUND);  // nothing came back
  EXPECT_EQ(os::RegCloseKey(held.key.release()), kOk);  // closing still works
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
  ASSERT_EQ(create(root(), W("Guarded\\Sub")).status, kOk);
  {
    Opened g = open(root(), W("Guarded"));
    ASSERT_EQ(set(g.key.get(), W("v"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
  }
  enum Op { query_value, set_value, delete_value, enum_keys, enum_values, info };
  struct Case {
    REGSAM access;
    Op op;
    LSTATUS status;
  } cases[] = {
      {KEY_QUERY_VALUE, query_value, kOk},       {KEY_QUERY_VALUE, set_value, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, delete_value, ERROR_ACCESS_DENIED}, {KEY_QUERY_VALUE, enum_keys, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, enum_values, kOk},       {KEY_QUERY_VALUE, info, kOk},
      {KEY_SET_VALUE, query_value, ERROR_ACCESS_DENIED}, {KEY_SET_VALUE, set_value, kOk},
      {KEY_SET_VALUE, enum_values, ERROR_ACCESS_DENIED},
      {KEY_READ, set_value, ERROR_ACCESS_DENIED}, {KEY_READ, enum_keys, kOk},
      {KEY_WRITE, query_value, ERROR_ACCESS_DENIED}, {KEY_WRITE, set_value, kOk},
      {KEY_WRITE, delete_value, kOk},
  };
  for (const Case& c : cases) {
    Opened full = open(root(), W("Guarded"));
    ASSERT_EQ(set(full.key.get(), W("v"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
    Opened o = open(root(), W("Guarded"), c.access);
    ASSERT_EQ(o.status, kOk);
    HKEY k = o.key.get();
    WCHAR name[64];
    DWORD name_size = 64, size = 0;
    LSTATUS status = 0;
    switch (c.op) {
      case query_value: status = os::RegQueryValueExW(k, WSTR("v"), nullptr, nullptr, nullptr, &size); break;
      case set_value: status = set(k, W("v"), REG_DWORD, Bytes{2, 0, 0, 0}); break;
      case delete_value: status = os::RegDeleteValueW(k, WSTR("v")); break;
      case enum_keys: status = os::RegEnumKeyExW(k, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr); break;
      case enum_values:
        status = os::RegEnumValueW(k, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr);
        break;
      case info:
        status = os::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
        break;
    }
    EXPECT_EQ(status, c.status) << "access " << std::hex << c.access << " op " << c.op;
    if (status == ERROR_ACCESS_DENIED) {  // a refused change changed nothing
      EXPECT_EQ(query(full.key.get(), W("v")).data, (Bytes{1, 0, 0, 0}));
    }
  }
}

TEST_F(RegistryTest, EnumerationAndInfo) {
  for (const char* name : {"beta", "Alpha", "gamma-longest"}) ASSERT_EQ(create(root(), W(name)).status, kOk);
  ASSERT_EQ(set(root(), W("one"), REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
  ASSERT_EQ(set(root(), W("LongerName"), REG_BINARY, Bytes(40, 7)), kOk);

  std::vector<wstring> keys = subkeys(root());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<wstring>{W("Alpha"), W("beta"), W("gamma-longest")}));
  WCHAR name[64];
  DWORD name_size = 64;
  EXPECT_EQ(os::RegEnumKeyExW(root(), 3, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  name_size = 4;  // too small for any of the names and its terminator
  EXPECT_EQ(os::RegEnumKeyExW(root(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  std::vector<std::pair<wstring, DWORD>> values;
  for (DWORD i = 0;; i++) {
    name_size = 64;
    DWORD type = 0, size = 64;
    BYTE data[64];
    LSTATUS status = os::RegEnumValueW(root(), i, name, &name_size, nullptr, &type, data, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, kOk);
    values.emplace_back(wstring(name, name_size), size);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::pair<wstring, DWORD>>{{W("LongerName"), 40}, {W("one"), 4}}));
  // The 40-byte value in an 8-byte buffer: its name and type still come,
  // the data does not, and the size says what it needs.
  DWORD small = 8, type = 0;
  BYTE data[8];
  LSTATUS status = ERROR_SUCCESS;
  DWORD i = 0;
  for (; status == ERROR_SUCCESS; i++) {
    name_size = 64;
    small = 8;
    std::fill(std::begin(data), std::end(data), BYTE{0xEE});
    status = os::RegEnumValueW(root(), i, name, &name_size, nullptr, &type, data, &small);
  }
  EXPECT_EQ(status, ERROR_MORE_DATA);
  EXPECT_EQ(wstring(name, name_size), W("LongerName"));
  EXPECT_EQ(name[name_size], WCHAR(0));
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(small, 40u);
  EXPECT_TRUE(std::all_of(std::begin(data), std::end(data), [](BYTE b) { return b == 0xEE; }));
  // A name that does not fit: nothing of it is written, its count stays.
  std::fill(std::begin(name), std::end(name), WCHAR('#'));
  name_size = 4;
  small = 64;
  EXPECT_EQ(os::RegEnumValueW(root(), i - 1, name, &name_size, nullptr, &type, nullptr, &small), ERROR_MORE_DATA);
  EXPECT_EQ(name_size, 4u);
  EXPECT_EQ(name[0], WCHAR('#'));
  EXPECT_EQ(small, 40u);

  DWORD sub_keys = 0, max_sub = 0, count = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(os::RegQueryInfoKeyW(root(), nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &count, &max_name,
                                 &max_data, nullptr, nullptr),
            kOk);
  EXPECT_EQ(sub_keys, 3u);
  EXPECT_EQ(max_sub, 13u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(max_name, 10u);
  EXPECT_EQ(max_data, 40u);
}

TEST_F(RegistryTest, HandlesAreCountedDistinctAndCheckedWhenUsed) {
  const OpenResources start = OpenResources::now();
  HKEY a = nullptr, b = nullptr;
  ASSERT_EQ(os::RegOpenKeyExW(root(), nullptr, 0, KEY_READ, &a), kOk);  // a second handle of the same key
  ASSERT_EQ(os::RegCreateKeyW(root(), WSTR("Sub"), &b), kOk);
  EXPECT_EQ(OpenResources::now().keys, start.keys + 2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, root());
  for (HKEY root_key : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    EXPECT_NE(a, root_key);
    EXPECT_NE(b, root_key);
  }
  EXPECT_EQ(os::RegCloseKey(a), kOk);
  EXPECT_EQ(os::RegCloseKey(b), kOk);
  EXPECT_EQ(OpenResources::now(), start);

  // Closed and forged handles are refused, and closing them counts nothing.
  DWORD size = 0;
  EXPECT_EQ(os::RegQueryValueExW(a, WSTR("v"), nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(os::RegCloseKey(a), ERROR_INVALID_HANDLE);
  HKEY forged = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345678));
  EXPECT_EQ(os::RegSetValueExW(forged, WSTR("v"), 0, REG_BINARY, nullptr, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(os::RegCloseKey(forged), ERROR_INVALID_HANDLE);
  EXPECT_EQ(os::RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenResources::now(), start);
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 6, kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; i++) {
        // Every thread creates the same keys and writes its own value in each.
        Opened k = create(root(), W("Shared\\k" + std::to_string(i)));
        DWORD value = static_cast<DWORD>(t * 1000 + i);
        if (k.status != kOk ||
            os::RegSetValueExW(k.key.get(), W("t" + std::to_string(t)).c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), 4) != kOk)
          failures++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Opened shared = open(root(), W("Shared"));
  EXPECT_EQ(subkeys(shared.key.get()).size(), static_cast<size_t>(kWrites));
  for (int i = 0; i < kWrites; i++)
    for (int t = 0; t < kThreads; t++) {
      DWORD value = 0, size = 4;
      Opened k = open(shared.key.get(), W("k" + std::to_string(i)), KEY_READ);
      ASSERT_EQ(os::RegQueryValueExW(k.key.get(), W("t" + std::to_string(t)).c_str(), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&value), &size),
                kOk);
      EXPECT_EQ(value, static_cast<DWORD>(t * 1000 + i));
    }
}

}  // namespace
}  // namespace prn::test::reg
