// Resolution codes, orientation and colour depth over the public members.
#include "record.h"
#include "support/support.h"

namespace {

using namespace prn;
using test::Range;
using test::Record;

// Runs tables of inputs through the resolution and colour depth setters and checks both the value
// read back and the bytes touched. Each case starts from a randomized record, so a stray write to
// a neighbouring member shows up in the snapshot comparison. Orientation is set before the
// resolution codes because it decides which axis gets which number. The two ranges are the only
// bytes that the respective resolution setter may change.
const Range kPrintQuality{90, 2};
const Range kYResolution{96, 2};

// One code given to both setters, with the result expected for each axis. Code -5 with orientation
// 1 gives 204 and 98, with any other listed orientation 98 and 204; codes outside the named ones
// give their absolute value, so -300 becomes 300.
struct CodeCase {
  int16_t code;
  int16_t orientation;
  int16_t print_quality, y_resolution;
};

// Portrait is dmOrientation 1 only; landscape (2) and nonsense alike swap
// the fax axes.
const CodeCase kCodes[] = {
    {-1, 1, 100, 100},         {-1, 2, 100, 100},   {-2, 1, 200, 200},
    {-2, 0, 200, 200},         {-3, 1, 300, 300},   {-3, 2, 300, 300},
    {-4, 1, 600, 600},         {-4, 2, 600, 600},   {-5, 1, 204, 98},
    {-5, 2, 98, 204},          {-5, 0, 98, 204},    {-5, -1, 98, 204},
    {-6, 1, 204, 196},         {-6, 2, 196, 204},   {-6, 0, 196, 204},
    {-6, 7, 196, 204},         {-7, 1, 7, 7},       {0, 1, 0, 0},
    {150, 2, 150, 150},        {-300, 1, 300, 300}, {32767, 1, 32767, 32767},
    {-32767, 2, 32767, 32767},
};

TEST(DevModeResolution, CodesPerOrientation) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " orientation " << c.orientation);
    Record rec;
    rec.randomize(static_cast<uint32_t>(c.code * 31 + c.orientation));
    SetOrientation(rec.get(), c.orientation);
    // Holds whatever the random fill left there, to show that setting the print quality does not
    // touch the other axis.
    const int16_t y_before = GetYResolution(rec.get());

    auto before = rec.snapshot();
    SetPrintQuality(rec.get(), c.code);
    EXPECT_EQ(GetPrintQuality(rec.get()), c.print_quality);
    EXPECT_EQ(GetYResolution(rec.get()), y_before);
    EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {kPrintQuality}), "");

    // A fresh snapshot keeps the first setter's change out of the second comparison.
    before = rec.snapshot();
    SetYResolution(rec.get(), c.code);
    EXPECT_EQ(GetYResolution(rec.get()), c.y_resolution);
    EXPECT_EQ(GetPrintQuality(rec.get()), c.print_quality);
    EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {kYResolution}), "");
  }
}

// -32768 has no 16-bit size: both setters leave their member alone.
TEST(DevModeResolution, MostNegativeCodeChangesNothing) {
  Record rec;
  rec.randomize(11);
  const auto before = rec.snapshot();
  SetPrintQuality(rec.get(), -32768);
  SetYResolution(rec.get(), -32768);
  EXPECT_EQ(rec.snapshot(), before);
}

// Stored depth and reported depth differ for indexes 1 and 2: dmBitsPerPel receives 24 while
// GetBitsPerPixel answers 8. Anything above 3 is stored as 3.
struct DepthCase {
  uint32_t given;
  uint32_t stored;        // ColorDepthIndex afterwards
  uint32_t bits_per_pel;  // dmBitsPerPel afterwards
  uint32_t bits_per_pixel;
};
const DepthCase kDepths[] = {
    {0, 0, 1, 1}, {1, 1, 24, 8}, {2, 2, 24, 8}, {3, 3, 24, 24}, {4, 3, 24, 24}, {7, 3, 24, 24}, {0xffffffff, 3, 24, 24},
};

TEST(DevModeColourDepth, IndexWritesBitsPerPel) {
  for (const DepthCase& c : kDepths) {
    SCOPED_TRACE(c.given);
    Record rec;
    rec.randomize(c.given);
    const auto before = rec.snapshot();
    SetColorDepthIndex(rec.get(), c.given);
    EXPECT_EQ(rec.load(devmode::offset::ColorDepthIndex, 4), c.stored);
    EXPECT_EQ(rec.load(devmode::offset::dmBitsPerPel, 4), c.bits_per_pel);
    EXPECT_EQ(GetColorDepthIndex(rec.get()), c.stored);
    EXPECT_EQ(GetBitsPerPixel(rec.get()), c.bits_per_pixel);
    // dmFields and every other member stay as they were.
    EXPECT_EQ(test::changed_outside(before, rec.snapshot(),
                                    {{devmode::offset::ColorDepthIndex, 4}, {devmode::offset::dmBitsPerPel, 4}}),
              "");
  }
  // An index put there by other means reads as 3 and 24 bits per pixel.
  Record rec;
  // Writing the bytes directly bypasses the setter's limit, so this shows that the getters apply
  // the limit themselves.
  rec.store(devmode::offset::ColorDepthIndex, 4, 9);
  EXPECT_EQ(GetColorDepthIndex(rec.get()), 3u);
  EXPECT_EQ(GetBitsPerPixel(rec.get()), 24u);
}

}  // namespace
