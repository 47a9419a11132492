// The two password forms.
#include "settings/scramble.h"

#include "fixture.h"

#include <algorithm>

namespace prn::test {
namespace {

TEST(XorScramble, IsItsOwnInverseAndNoPrintableCharacterBecomesNull) {
  // The counter is wider than WCHAR because a 16-bit one would wrap at 0xFFFF and the loop would
  // not end.
  for (uint32_t c = 0; c <= 0xFFFF; c++) {
    WCHAR u = static_cast<WCHAR>(c);
    ASSERT_EQ(XorScramble(XorScramble(u)), u) << c;
    ASSERT_EQ(XorScramble(u) >> 8, u >> 8) << "only the low eight bits change";
    // Control characters (below 0x20, 0x7F and 0x80 to 0x9F) are left out. For the rest a null
    // result would matter, since it would end the scrambled text early.
    bool printable = (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0));
    if (printable) {
      ASSERT_NE(XorScramble(u), 0) << c;
    }
  }
  EXPECT_NE(XorScramble(0), 0) << "the constant is not zero";
}

TEST(HexScramble, EveryEightBitPasswordComesBack) {
  wstring password;
  // The password starts at 1 because a 0 would end it.
  for (int c = 1; c <= 255; c++) password.push_back(static_cast<WCHAR>(c));
  std::vector<WCHAR> hex(2 * password.size() + 8, 'Z');
  // 255 characters give 510 digits. The test sets the terminator at 510 itself, so the decoder
  // finds an end whether or not the encoder writes one; the 'Z' at 511 must survive.
  hex[2 * password.size()] = 0;
  HexScrambleEncode(password.c_str(), hex.data());
  for (size_t i = 0; i < 2 * password.size(); i++)
    ASSERT_TRUE((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'A' && hex[i] <= 'F')) << i;
  EXPECT_EQ(hex[2 * password.size() + 1], 'Z') << "nothing past 2 x length";
  EXPECT_NE(wstring(hex.data(), 2), W("01")) << "the form is scrambled";
  std::vector<WCHAR> out(password.size() + 1, 'Z');
  HexScrambleDecode(hex.data(), out.data(), static_cast<int32_t>(2 * out.size()));
  EXPECT_EQ(wstring(out.data()), password);
}

TEST(HexScramble, UnitsAboveEightBitsLoseTheirUpperBits) {
  WCHAR hex[8] = {};
  HexScrambleEncode(WSTR("\u0141"), hex);  // 0x141
  WCHAR out[4];
  // The size is in bytes: four units, more than the one character and its terminator need.
  HexScrambleDecode(hex, out, sizeof out);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0);
}

TEST(HexScramble, EncodeOfNothingWritesNothing) {
  WCHAR hex[4] = {'Z', 'Z', 'Z', 'Z'};
  HexScrambleEncode(nullptr, hex);
  HexScrambleEncode(WSTR(""), hex);
  EXPECT_EQ(hex[0], 'Z');
}

TEST(HexScramble, DecodeStaysInsideItsOutputAndItsInput) {
  WCHAR abc[16] = {};
  HexScrambleEncode(WSTR("abc"), abc);
  wstring good(abc);
  // Size is in bytes and halves to whole units, one of them for the terminator: 6 and 7 both give
  // three units, so "abc" is cut to "ab".
  struct Case {
    const char* what;
    wstring hex;
    bool null_hex;
    int32_t size;
    const char* result;
  } cases[] = {
      {"null text", W(""), true, 8, ""},
      {"empty text", W(""), false, 8, ""},
      {"room for all and a terminator", good, false, 8, "abc"},
      {"room for two and a terminator: cut short", good, false, 6, "ab"},
      {"odd size: whole units only", good, false, 7, "ab"},
      {"room for the terminator only", good, false, 2, ""},
      {"odd last digit ignored", good + W("4"), false, 16, "abc"},
      {"lower-case digit ends the decoding", good.substr(0, 2) + W("0a") + good.substr(4), false, 16, "a"},
      {"other unit ends the decoding", good.substr(0, 4) + W("G0"), false, 16, "ab"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WCHAR out[12];
    for (auto& u : out) u = '#';
    HexScrambleDecode(c.null_hex ? nullptr : c.hex.c_str(), out, c.size);
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    // '#' is 0x0023, stored low byte first, so untouched memory reads '#' at even offsets and 0 at
    // odd ones.
    for (size_t i = static_cast<size_t>(c.size); i < sizeof out; i++)
      ASSERT_EQ(bytes[i], static_cast<unsigned char>('#' * (i % 2 == 0))) << "byte " << i << " written";
    // The search stops at the stated size, so a missing terminator fails the next check instead of
    // being found further on.
    WCHAR* end = std::find(out, out + c.size / 2, WCHAR(0));
    ASSERT_LT(end, out + c.size / 2) << "terminated inside the size";
    EXPECT_EQ(wstring(out, end), W(c.result));
  }
  WCHAR untouched[2] = {'#', '#'};
  // The size is signed; taken as unsigned, -4 would become a huge capacity.
  HexScrambleDecode(good.c_str(), untouched, -4);
  HexScrambleDecode(good.c_str(), untouched, 0);
  EXPECT_EQ(untouched[0], '#');
}

}  // namespace
}  // namespace prn::test
