// Enumerating a printer's numbered keys: which subkeys are handed over,
// which of them the operations reach by number, and where each one is read.
#include "fixture.h"
#include "settings/numbered.h"

#include <map>

namespace prn::test {
namespace {

using settings::NumberedGroup;
using settings::NumberedKey;

// Plants subkeys below a printer's group and checks what settings::each_numbered passes to its
// callback. enumerate gathers the callbacks into a map from key name to Seen, which the tests
// compare with kCases or count. A key is canonical when its name is exactly how its 32-bit number
// prints in decimal; other names that read as numbers are handed over too, but are not reachable
// by number. Further tests read values through a handed-over key and check that the enumeration
// follows the record into protected mode.
struct Seen {
  bool canonical;
  int32_t number;
};

class Numbered : public SettingsTest {
 protected:
  std::map<wstring, Seen> enumerate(NumberedGroup group) {
    std::map<wstring, Seen> seen;
    settings::each_numbered(record(), group, [&](const NumberedKey& key) {
      // A name handed over twice makes emplace fail. The number is taken only from canonical keys
      // and set to 0 otherwise, so the comparison with kCases does not depend on what key.number
      // holds for the rest.
      EXPECT_TRUE(seen.emplace(key.name, Seen{key.canonical, key.canonical ? key.number : 0}).second);
    });
    return seen;
  }
};

// Subkey name, whether it is handed over, whether the operations reach it
// and by which number.
struct Case {
  const char* name;
  bool listed;
  // True when printing the number gives the name back: 7 prints as "7", but 10 prints as "10" and
  // not "010".
  bool canonical;
  int32_t number;
};
// Blanks around a number, a plus sign, leading zeros and a hex prefix still count as a number. The
// prefix needs a digit after it, and other trailing text rules a name out, so "0x1f" is listed
// while "0x" and "1e3" are not.
constexpr Case kCases[] = {
    {"7", true, true, 7},
    {"0", true, true, 0},
    {"-3", true, true, -3},
    {"2147483647", true, true, INT32_MAX},
    {"-2147483648", true, true, INT32_MIN},
    {"2147483648", true, false, 0},  // past the 32-bit range
    {"010", true, false, 0},
    {"+3", true, false, 0},
    {"-0", true, false, 0},
    {" 3", true, false, 0},
    {"4 ", true, false, 0},
    {"0x1f", true, false, 0},
    {"0XAB", true, false, 0},  // key names ignore case: not "0X1F"
    {"Default Settings", false, false, 0},
    {"abc", false, false, 0},
    {"0x", false, false, 0},
    {"-", false, false, 0},
    {"1e3", false, false, 0},
    {" ", false, false, 0},
};

TEST_F(Numbered, SubkeysThatReadAsNumbersAreHandedOverAndTheCanonicalOnesCarryTheirNumber) {
  for (NumberedGroup group : {NumberedGroup::save_as_sets, NumberedGroup::bates_formats}) {
    const wstring parent = group_path(group == NumberedGroup::save_as_sets ? W("Save As Option Settings")
                                                                             : W("BatesNumbering"));
    // Storing a value is just the means of creating the subkey; its content plays no part in this
    // test.
    for (const Case& c : kCases) put_exact(parent + W("\\") + W(c.name), W("v"), W("x"));
    const auto seen = enumerate(group);
    size_t listed = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      auto it = seen.find(W(c.name));
      // An ASSERT, because a listed key that is missing would leave it at end(), which the lines
      // below dereference.
      ASSERT_EQ(it != seen.end(), c.listed);
      if (!c.listed) continue;
      listed++;
      EXPECT_EQ(it->second.canonical, c.canonical);
      EXPECT_EQ(it->second.number, c.number);
    }
    // Catches a key handed over that has no row in kCases, which the loop over the rows cannot
    // notice.
    EXPECT_EQ(seen.size(), listed);
  }
}

TEST_F(Numbered, AMissingKeyHandsOverNothing) {
  EXPECT_TRUE(enumerate(NumberedGroup::save_as_sets).empty());
  EXPECT_TRUE(enumerate(NumberedGroup::bates_formats).empty());
}

TEST_F(Numbered, ValuesOfAKeyAreNamedAndReadWithTheirType) {
  // "010" is not canonical, so its values have to be reached through the NumberedKey itself and
  // not by a number.
  const wstring format = group_path(W("BatesNumbering\\010"));
  put_exact(format, W("Prefix"), W("ABC"));
  put_dword(format, W("Start"), 12);
  int keys = 0;
  settings::each_numbered(record(), NumberedGroup::bates_formats, [&](const NumberedKey& key) {
    keys++;
    std::map<wstring, Stored> values;
    settings::each_value_name(record(), key, [&](const WCHAR* name) {
      Stored s;
      DWORD size = 0;
      // The first call has no buffer and a size of 0, so it only asks for size and type; the
      // second fills the buffer sized from that answer.
      settings::read_numbered_value(record(), key, name, nullptr, &size, &s.type);
      s.bytes.resize(size);
      EXPECT_EQ(settings::read_numbered_value(record(), key, name, s.bytes.data(), &size, &s.type), 1);
      values[name] = s;
    });
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[W("Prefix")].type, DWORD(REG_SZ));
    EXPECT_EQ(values[W("Prefix")].text(), W("ABC"));
    EXPECT_EQ(values[W("Start")].type, DWORD(REG_DWORD));
    EXPECT_EQ(values[W("Start")].bytes, (std::vector<BYTE>{12, 0, 0, 0}));
  });
  // The checks inside the callback prove nothing if it does not run, so its runs are counted.
  EXPECT_EQ(keys, 1);
}

// The sets are found where the getters read them: below the protected-mode
// root when the record asks for it, and not below the ordinary root then.
TEST_F(Numbered, SaveAsSetsAreFoundWhereTheGettersReadThem) {
  const wstring sid = W("S-1-5-21-") + W(std::to_string(process::self_id())) + W("-") + W(std::to_string(printer_id()));
  const wstring user = W("Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER\\") + sid;
  owns(user);
  // Set 1 lies below the ordinary root and set 2 below the protected-mode one. The differing
  // numbers and values tell which root was read.
  put_dword(group_path(W("Save As Option Settings\\1")), W("File Format"), 1);
  put_dword(user + W("\\") + root() + W("\\") + printer() + W("\\Save As Option Settings\\2"), W("File Format"), 2);
  // Asked before the mode changes, so that the absence of set 1 afterwards is due to the mode and
  // not to a key that could not be found at all.
  EXPECT_EQ(enumerate(NumberedGroup::save_as_sets).count(W("1")), 1u);
  set_protected_mode(true, sid);
  const auto seen = enumerate(NumberedGroup::save_as_sets);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count(W("2")), 1u);
  settings::each_numbered(record(), NumberedGroup::save_as_sets, [&](const NumberedKey& key) {
    DWORD v = 0;
    // The enumerated number goes straight to the getter, which must return 2 from the
    // protected-mode key and not the 1 stored below the ordinary root.
    EXPECT_EQ(GetSaveAsSetDword(record(), 0, key.number, &v), 1);
    EXPECT_EQ(v, 2u);
  });
}

}  // namespace
}  // namespace prn::test
