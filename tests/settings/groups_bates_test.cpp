// Bates numbering formats: any number of formats, each in a subkey of its
// index, and the count beside them.
#include "groups_support.h"

namespace prn::test {
namespace {

class Bates : public SettingsTest {
 protected:
  // With no argument this is the key that holds the count; key("12") is the subkey of format 12
  // below it.
  wstring key(const std::string& below = "") const {
    return group_path(W("BatesNumbering") + (below.empty() ? wstring() : W("\\" + below)));
  }
  // The value read back, or nullopt when the getter fails.
  std::optional<wstring> read(int32_t index, const wstring& name) const {
    // 1100 units hold the longest text these tests read back, 1024 characters and a null, so a
    // nullopt from here never means a short buffer.
    Marked out(1100);
    DWORD capacity = 1100;
    if (!GetBatesFormatValue(record(), index, name.c_str(), out.data(), &capacity)) return std::nullopt;
    EXPECT_EQ(1100u, capacity) << "success leaves the capacity";
    return out.text();
  }
};

// The indexes 0, 1 and 12 leave gaps on purpose: a format needs no lower neighbour.
TEST_F(Bates, SeveralFormatsAndTheirCount) {
  const struct {
    int32_t index;
    const char* name;
    const char* text;
  } values[] = {{0, "Prefix", "ABC"}, {0, "Start", "100"}, {1, "Prefix", "XYZ-"}, {12, "Digits", "6"},
                {1, "Suffix", "/2026"}};
  for (const auto& v : values) {
    ASSERT_EQ(1, SetBatesFormatValue(record(), v.index, W(v.name).c_str(), W(v.text).c_str()));
  }
  ASSERT_EQ(1, SetBatesFormatValue(record(), 0, W("Number of Formats").c_str(), W("3").c_str()));

  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(W(v.text), read(v.index, W(v.name)));
    EXPECT_TRUE(get(key(std::to_string(v.index)), W(v.name))->is_text(W(v.text)));
  }
  // Format 7 was never written, so the answer can only come from the key above the formats.
  EXPECT_EQ(W("3"), read(7, W("number of formats"))) << "the count ignores the index and the letter case";
  EXPECT_TRUE(get(key(), W("Number of Formats"))->is_text(W("3")));
  EXPECT_FALSE(read(2, W("Prefix"))) << "a format that is not there";
  EXPECT_FALSE(read(0, W("Missing")));
  // The failed read of format 2 above must not have created its key.
  EXPECT_FALSE(key_exists(key("2")));

  // The count in capitals, with an index, lands beside the formats as well.
  ASSERT_EQ(1, SetBatesFormatValue(record(), 3, W("NUMBER OF FORMATS").c_str(), W("4").c_str()));
  // The count now says 4 with three formats stored: the setter keeps the text it is given and does
  // not count.
  EXPECT_FALSE(key_exists(key("3")));
  EXPECT_EQ(W("4"), read(0, W("Number of Formats")));
  EXPECT_EQ(W("ABC"), read(0, W("Prefix"))) << "writing the count leaves the formats";
}

TEST_F(Bates, RefusedArguments) {
  Marked out(16);
  DWORD capacity = 16;
  const struct {
    const char* what;
    const DriverDevMode* rec;
    int32_t index;
    const WCHAR* name;
    const WCHAR* text;
  } cases[] = {
      {"no record", nullptr, 0, WSTR("Prefix"), WSTR("A")},
      {"negative index", record(), -1, WSTR("Prefix"), WSTR("A")},
      {"negative index, count", record(), -1, WSTR("Number of Formats"), WSTR("1")},
      {"null name", record(), 0, nullptr, WSTR("A")},
      {"empty name", record(), 0, WSTR(""), WSTR("A")},
      {"null text", record(), 0, WSTR("Prefix"), nullptr},
      {"empty text", record(), 0, WSTR("Prefix"), WSTR("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, SetBatesFormatValue(c.rec, c.index, c.name, c.text));
    // The getter takes no text, so the null text case has nothing to ask it. The empty text case
    // still fails there, because nothing has been stored yet.
    if (c.text) {
      EXPECT_EQ(0, GetBatesFormatValue(c.rec, c.index, c.name, out.data(), &capacity));
    }
  }
  // Has to come before the successful write below, which creates this key.
  EXPECT_FALSE(key_exists(printer_path())) << "nothing created";
  ASSERT_EQ(1, SetBatesFormatValue(record(), 0, WSTR("Prefix"), WSTR("A")));
  EXPECT_EQ(0, GetBatesFormatValue(record(), 0, WSTR("Prefix"), nullptr, &capacity)) << "no size query";
  EXPECT_EQ(0, GetBatesFormatValue(record(), 0, WSTR("Prefix"), out.data(), nullptr));
  // One buffer and one capacity served all the refused calls, so a single check at the end covers
  // them all.
  EXPECT_EQ(16u, capacity);
  EXPECT_TRUE(out.untouched());
}

TEST_F(Bates, CapacityCountsCharacters) {
  ASSERT_EQ(1, SetBatesFormatValue(record(), 4, WSTR("Prefix"), WSTR("ABCDE")));
  // "ABCDE" needs 5 characters and a null, so 6. Too small a capacity is raised to 6, even from 0,
  // while one that is large enough stays as it was: 50 does not become 6.
  const struct {
    DWORD capacity;
    int result;
    DWORD after;
  } cases[] = {{0, 0, 6}, {5, 0, 6}, {6, 1, 6}, {50, 1, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Marked out(60);
    DWORD capacity = c.capacity;
    EXPECT_EQ(c.result, GetBatesFormatValue(record(), 4, WSTR("Prefix"), out.data(), &capacity));
    EXPECT_EQ(c.after, capacity);
    if (c.result) {
      EXPECT_EQ(W("ABCDE"), out.text());
      // Units 0 to 4 hold the text and unit 5 the null, so unit 6 is the first that must keep its
      // mark.
      EXPECT_EQ(Marked::kMark, out.units[6]);
    } else {
      EXPECT_TRUE(out.untouched());
    }
  }
}

TEST_F(Bates, TextLengths) {
  const wstring longest = varied(1024);
  ASSERT_EQ(1, SetBatesFormatValue(record(), 0, WSTR("Prefix"), longest.c_str()));
  EXPECT_EQ(longest, read(0, W("Prefix")));
  // 1025 characters could be stored but never read back: refused, the stored text kept.
  EXPECT_EQ(0, SetBatesFormatValue(record(), 0, WSTR("Prefix"), varied(1025, 'A').c_str()));
  EXPECT_TRUE(get(key("0"), W("Prefix"))->is_text(longest));

  // Written by another tool: with its terminator, or too long for the getter.
  put_terminated(key("0"), W("Suffix"), longest);
  EXPECT_EQ(longest, read(0, W("Suffix")));
  // These 1025 units without a null take 2050 bytes, exactly as many as the 1024 units with their
  // null above. The byte count alone cannot tell the accepted text from the refused one.
  put_exact(key("0"), W("Suffix"), varied(1025));
  Marked out(1100);
  DWORD capacity = 1100;
  EXPECT_EQ(0, GetBatesFormatValue(record(), 0, WSTR("Suffix"), out.data(), &capacity));
  // 1100 would have had room for the text, so the refusal is about its length, and the capacity is
  // not changed as it is for a short buffer.
  EXPECT_EQ(1100u, capacity);
  EXPECT_TRUE(out.untouched());
}

}  // namespace
}  // namespace prn::test
