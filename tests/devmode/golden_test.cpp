// A record built through the setters, compared byte for byte with the image
// that driver components built on their own would read, and read back.
#include <filesystem>

#include "golden_record.h"
#include "record.h"
#include "support/support.h"
#include "tools/common/devmode_file.h"

namespace {

using namespace prn;
using prn::test::W;

// Checks the record layout from both sides against one checked-in hex image. One test builds a
// record through the setters and compares it with the image byte by byte; another fills a record
// from the image alone and reads it through the getters, so a setter and getter that share the
// same wrong offset cannot hide each other's mistake. The remaining tests cover saving and
// loading, the size members of a new record, and the hex parser on which the image comparison
// rests. A value changed in the builder therefore has to change in the image and in the getter
// expectations too.
const std::string kSid = "S-1-5-21-1004336348-1177238915-682003330-512";

tools::DevModeBytes golden_by_setters() {
  tools::DevModeBytes d = tools::new_devmode();
  DriverDevMode* r = d.record();
  devmode::set_device_name(r, W("Golden Printer").c_str());
  // Orientation goes in before the resolution codes because code -5 depends on it: with
  // orientation 2 it yields 98 by 204, with orientation 1 it would yield 204 by 98.
  SetOrientation(r, 2);
  SetPaperSize(r, 9);
  SetPaperLength(r, 2970);
  SetPaperWidth(r, 2100);
  SetPrintQuality(r, -5);
  SetYResolution(r, -5);
  SetColorDepthIndex(r, 2);

  // The chosen bits are spread over the flag words and include their first or last flags, such as
  // A31, B0 and D24. ClearFlagB6 sits among the setters because it has the same signature; B6 must
  // read 0 afterwards.
  for (auto set :
       {SetFlagA2, SetFlagA5, SetFlagA9, SetFlagA13, SetFlagA18, SetFlagA27, SetFlagA31, SetFlagB0, SetFlagB3,
        ClearFlagB6, SetFlagC1, SetFlagC10, SetFlagD0, SetFlagD17, SetFlagD24, SetFlagE5, SetFlagE12}) {
    set(r);
  }
  SetValueA1(r, 38);
  SetValueA2(r, 0xDEADBEEF);
  SetValueA3(r, 99);
  // Four different bytes make the byte order visible in the image: stored low byte first, they lie
  // as 04 03 02 01.
  SetValueA4(r, 0x01020304);
  SetValueA5(r, 500);
  SetPixelWidth(r, 2480);
  SetPixelHeight(r, 3508);
  SetTextA1(r, W("Alpha one").c_str());
  SetValueB1(r, 6);
  SetTextB1(r, W("B1").c_str());
  SetTextB2(r, W("Bravo two").c_str());
  // Eight characters and the terminator fill this nine-unit field exactly; the next text does the
  // same with four characters in five units.
  SetTextB3(r, W("8chars!!").c_str());
  SetTextB4(r, W("four").c_str());
  SetTextB5(r, W("Text B5").c_str());
  SetTextB6(r, W("Text B6").c_str());
  SetTextB7(r, W("Text B7").c_str());
  SetTextB8(r, W("Text B8").c_str());
  SetTextB9(r, W("Text B9").c_str());
  EXPECT_EQ(SetValueB2(r, 123456789), 1);
  devmode::set_user_sid(r, W(kSid).c_str());
  SetTextB10(r, W("Text B10").c_str());
  SetTextB11(r, W("Text B11").c_str());
  SetValueC1(r, 100);
  SetValueC2(r, 1);
  SetTextC1(r, W("Charlie one").c_str());
  // 130 characters are more than the 128-unit field holds, so the truncating copy keeps 127 and a
  // terminator.
  SetTextC2(r, W(std::string(130, 'c')).c_str());
  DriverDevModeBlockC block;
  // The pattern gives neighbouring bytes different values, so a shifted or short copy shows. From
  // i = 85 on it wraps: 3 * 85 + 1 = 256 is stored as 0.
  for (int i = 0; i < 92; ++i) block.bytes[i] = static_cast<unsigned char>(3 * i + 1);
  SetBlockC(r, block);
  SetValueD1(r, 1);
  SetValueD2(r, 2);
  SetAngle(r, -180);
  SetValueD3(r, 3);
  SetValueD4(r, 0xFFFFFFFF);
  SetValueD5(r, 5);
  // Each slot gets its index plus 2, so the slots hold 2 to 9 and a mixed-up index is noticed.
  for (int i = 0; i < 8; ++i) SetChoice(r, i, static_cast<uint32_t>(i + 2));
  SetValueE1(r, 0xA5);
  SetTextE1(r, W("Echo at an odd offset").c_str());
  devmode::set_printer_id(r, -5);
  devmode::set_protected_mode_root(r, true);
  return d;
}

// A failed parse is only recorded here, since a fatal assertion cannot be used in a function that
// returns a value. The parser leaves its output alone on failure, so callers then get an empty
// vector and must check the size before indexing.
std::vector<unsigned char> golden_image() {
  std::vector<unsigned char> image;
  std::string error;
  EXPECT_TRUE(tools::parse_hex_image(kGoldenRecordHex, image, &error)) << error;
  return image;
}

TEST(DevModeGolden, SettersLayDownTheCheckedInImage) {
  const tools::DevModeBytes built = golden_by_setters();
  const std::vector<unsigned char> image = golden_image();
  ASSERT_EQ(image.size(), devmode::kRecordSize);
  // Both sizes are settled before the loop, which indexes the two vectors with one counter.
  ASSERT_EQ(built.bytes.size(), image.size());
  for (std::size_t i = 0; i < image.size(); ++i) {
    ASSERT_EQ(built.bytes[i], image[i]) << "first difference at byte " << i;
  }
  // The image renders back to the very text that is checked in.
  EXPECT_EQ(tools::hex_image(image.data(), image.size()), std::string(kGoldenRecordHex));
}

TEST(DevModeGolden, GettersReadTheImage) {
  tools::DevModeBytes d;
  d.bytes = golden_image();
  ASSERT_EQ(d.bytes.size(), devmode::kRecordSize);
  const DriverDevMode* r = d.record();
  using test::read_text;

  EXPECT_EQ(test::U8(read_text(devmode::device_name(r), 32)), "Golden Printer");
  EXPECT_EQ(GetOrientation(r), 2);
  EXPECT_EQ(GetPaperSize(r), 9);
  EXPECT_EQ(GetPaperLength(r), 2970);
  EXPECT_EQ(GetPaperWidth(r), 2100);
  EXPECT_EQ(GetPrintQuality(r), 98);
  EXPECT_EQ(GetYResolution(r), 204);
  EXPECT_EQ(GetColorDepthIndex(r), 2u);
  // Index 2 is reported as 8 bits per pixel, although the setter writes 24 to dmBitsPerPel.
  EXPECT_EQ(GetBitsPerPixel(r), 8u);

  for (auto get : {GetFlagA2, GetFlagA5, GetFlagA9, GetFlagA13, GetFlagA18, GetFlagA27, GetFlagA31, GetFlagB0,
                   GetFlagB3, GetFlagC1, GetFlagC10, GetFlagD0, GetFlagD17, GetFlagD24, GetFlagE5, GetFlagE12}) {
    EXPECT_EQ(get(r), 1);
  }
  // Apart from B6, which was cleared, these were never set. Many sit next to a flag that was, such
  // as A3 and A4 beside A2 and A5, so a mask that is off by one bit fails here.
  for (auto get : {GetFlagA3, GetFlagA4, GetFlagA28, GetFlagB1, GetFlagB6, GetFlagC0, GetFlagD1, GetFlagE6}) {
    EXPECT_EQ(get(r), 0);
  }
  // This getter returns the bit in place, 1 << 5 = 32, where GetFlagA5 returns 1.
  EXPECT_EQ(GetFlagA5Bit(r), 32);
  EXPECT_EQ(GetValueA1(r), 38u);
  EXPECT_EQ(GetValueA2(r), 0xDEADBEEFu);
  EXPECT_EQ(GetValueA3(r), 99u);
  EXPECT_EQ(GetValueA4(r), 0x01020304u);
  EXPECT_EQ(GetValueA5(r), 199u);  // 500 stored, reported as at most 199
  EXPECT_EQ(GetPixelWidth(r), 2480u);
  EXPECT_EQ(GetPixelHeight(r), 3508u);
  EXPECT_EQ(test::U8(read_text(GetTextA1(r), 260)), "Alpha one");
  EXPECT_EQ(GetValueB1(r), 6u);
  EXPECT_EQ(test::U8(read_text(GetTextB3(r), 9)), "8chars!!");
  EXPECT_EQ(test::U8(read_text(GetTextB4(r), 5)), "four");
  EXPECT_EQ(test::U8(read_text(GetTextB11(r), 260)), "Text B11");
  uint32_t b2 = 0;
  EXPECT_EQ(GetValueB2(r, &b2), 1);
  EXPECT_EQ(b2, 123456789u);
  EXPECT_EQ(test::U8(read_text(devmode::user_sid(r), 256)), kSid);
  EXPECT_EQ(GetValueC1(r), 100u);
  EXPECT_EQ(GetValueC2(r), 1u);
  EXPECT_EQ(test::U8(read_text(GetTextC2(r), 128)), std::string(127, 'c'));
  const DriverDevModeBlockC block = GetBlockC(r);
  for (int i = 0; i < 92; ++i) EXPECT_EQ(block.bytes[i], static_cast<unsigned char>(3 * i + 1));
  EXPECT_EQ(GetAngle(r), -180);
  EXPECT_EQ(GetValueD4(r), 0xFFFFFFFFu);
  // The whole word must equal 0x1020, so a stray bit in it fails even if no flag getter above
  // looks at it.
  EXPECT_EQ(GetFlagsE(r), (1u << 5) | (1u << 12));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GetChoice(r, i), static_cast<uint32_t>(i + 2));
  EXPECT_EQ(GetValueE1(r), 0xA5);
  EXPECT_EQ(test::U8(read_text(GetTextE1(r), 66)), "Echo at an odd offset");
  EXPECT_EQ(devmode::printer_id(r), -5);
  EXPECT_TRUE(devmode::protected_mode_root(r));
}

// Round-trips a record with extra bytes behind it, then checks that a failed load, from a short or
// an absent file, keeps what the target already held.
TEST(DevModeFile, SavedRecordLoadsBackByteForByte) {
  const auto dir = std::filesystem::temp_directory_path() / test::U8(test::unique_name("prn-devmode"));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "golden.devmode").string();

  tools::DevModeBytes saved = golden_by_setters();
  saved.bytes.resize(saved.bytes.size() + 40, 0x5a);  // a driver may append its own bytes
  std::string error;
  ASSERT_TRUE(tools::save_devmode(path, saved, &error)) << error;
  tools::DevModeBytes loaded;
  ASSERT_TRUE(tools::load_devmode(path, loaded, &error)) << error;
  EXPECT_EQ(loaded.bytes, saved.bytes);

  // A file too short for a record is refused and leaves the target alone.
  tools::DevModeBytes short_file;
  // One byte less than a record is the nearest length that must be refused. Saving accepts it and
  // replaces the good file at the same path; only loading checks the length.
  short_file.bytes.assign(devmode::kRecordSize - 1, 0);
  ASSERT_TRUE(tools::save_devmode(path, short_file, &error)) << error;
  EXPECT_FALSE(tools::load_devmode(path, loaded, &error));
  EXPECT_EQ(loaded.bytes, saved.bytes);
  EXPECT_FALSE(tools::load_devmode((dir / "missing").string(), loaded, &error));
  std::filesystem::remove_all(dir);
}

TEST(DevModeFile, NewRecordCarriesItsSizes) {
  tools::DevModeBytes d = tools::new_devmode();
  ASSERT_EQ(d.bytes.size(), devmode::kRecordSize);
  test::Record probe;
  // The bytes move into a test record so that load() can assemble the members byte by byte, low
  // byte first, without depending on the accessors.
  for (uint32_t i = 0; i < devmode::kRecordSize; ++i) probe.bytes()[i] = d.bytes[i];
  // 220 + 6588 = 6808, the full record size.
  EXPECT_EQ(probe.load(devmode::offset::dmSize, 2), 220u);
  EXPECT_EQ(probe.load(devmode::offset::dmDriverExtra, 2), 6588u);
  EXPECT_EQ(probe.load(devmode::offset::dmSpecVersion, 2), 0x0401u);
  // Peers copy dmSize + dmDriverExtra bytes: exactly the record.
  EXPECT_EQ(probe.load(devmode::offset::dmSize, 2) + probe.load(devmode::offset::dmDriverExtra, 2),
            devmode::kRecordSize);
}

TEST(DevModeFile, HexImageRejectsDamagedText) {
  std::vector<unsigned char> out{1, 2, 3};
  // In order: a digit that is not hex, an offset that does not match the bytes read so far, a
  // missing colon, half a byte, and a missing offset. Each must leave the earlier contents of the
  // vector untouched.
  for (const char* bad : {"0000: 0g\n", "0010: 00\n", "0000 00\n", "0000: 0\n", ": 00\n"}) {
    EXPECT_FALSE(tools::parse_hex_image(bad, out)) << bad;
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3}));
  }
  // Two bytes precede the second line, so its offset has to be 0002. Both line endings are
  // accepted, and the result replaces the old contents instead of being appended.
  EXPECT_TRUE(tools::parse_hex_image("0000: 00 ff\r\n0002: 10\n", out));
  EXPECT_EQ(out, (std::vector<unsigned char>{0, 0xff, 0x10}));
}

}  // namespace
