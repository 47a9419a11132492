// UTF-8 and UTF-16 as Windows converts them, for the tool and the tests:
// valid text both ways, U+FFFD for each lone surrogate and for each maximal
// subpart of an ill-formed UTF-8 sequence.
#include "tools/common/utf.h"

#include <gtest/gtest.h>

namespace prn::test {
namespace {

using u16 = std::basic_string<WCHAR>;
// The replacement character, short so that the tables below show at a glance how many of them a
// sequence yields.
constexpr WCHAR R = 0xFFFD;

// The ill-formed rows pin down how many replacements come out. E0 must be followed by A0 to BF, so
// in E0 80 AF no byte can join another and three come out; E2 82 is a good beginning that merely
// stops, so it gives one. The literals with a null inside need the explicit length 3, as the plain
// constructor would stop at the null.
TEST(Utf, Utf8ToUtf16) {
  const struct {
    const char* what;
    std::string utf8;
    u16 utf16;
  } cases[] = {
      {"empty", "", {}},
      {"ASCII", "Az", {'A', 'z'}},
      {"a null inside", std::string("a\0b", 3), {'a', 0, 'b'}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"the last BMP unit", "\xEF\xBF\xBF", {0xFFFF}},
      {"four bytes: a pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"the last code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"a lone continuation", "\x80", {R}},
      {"a byte that never begins one", "\xFF", {R}},
      {"overlong two bytes", "\xC0\xAF", {R, R}},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}},
      {"an encoded surrogate", "\xED\xA0\x80", {R, R, R}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"cut short at the end", "\xE2\x82", {R}},
      {"cut short before ASCII", "\xE2\x82" "A", {R, 'A'}},
      {"four bytes cut short", "\xF0\x9F\x98x", {R, 'x'}},
      {"two cut-short sequences", "\xC3\xE2\x82", {R, R}},
  };
  // The row's name goes into the failure message, and EXPECT_EQ lets the later rows run after a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(utf::to_utf16(c.utf8), c.utf16) << c.what;
}

TEST(Utf, Utf16ToUtf8) {
  const struct {
    const char* what;
    u16 utf16;
    std::string utf8;
  } cases[] = {
      {"empty", {}, ""},
      {"ASCII", {'A', 'z'}, "Az"},
      {"a null inside", {'a', 0, 'b'}, std::string("a\0b", 3)},
      {"two bytes", {0xE9}, "\xC3\xA9"},
      {"three bytes", {0x20AC}, "\xE2\x82\xAC"},
      {"a pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", {0xD83D}, "\xEF\xBF\xBD"},
      {"a lone low surrogate", {0xDE00}, "\xEF\xBF\xBD"},
      {"a high one before text", {0xD83D, 'A'}, "\xEF\xBF\xBD" "A"},
      {"a pair the wrong way round", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a high one at the end of the units given", {'a', 0xD83D}, "a\xEF\xBF\xBD"},
  };
  // Pointer and count are passed, so a null unit does not end the text and the last row's high
  // surrogate has nothing after it to pair with.
  for (const auto& c : cases) EXPECT_EQ(utf::to_utf8(c.utf16.data(), c.utf16.size()), c.utf8) << c.what;
}

TEST(Utf, ValidTextSurvivesTheRoundTrip) {
  // Holds sequences of one, two, three and four bytes. The last character is U+FFFD itself, which
  // is valid input and must come back as the same three bytes.
  const std::string text = "Annual report \xE2\x80\x94 \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x84 \xEF\xBF\xBD";
  const u16 wide = utf::to_utf16(text);
  EXPECT_EQ(utf::to_utf8(wide.data(), wide.size()), text);
}

}  // namespace
}  // namespace prn::test
