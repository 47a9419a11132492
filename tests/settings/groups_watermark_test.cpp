// Watermark image settings: path, brightness and position per orientation.
#include "groups_support.h"

namespace prn::test {
namespace {

// Checks the watermark's image path, brightness and position, each held as one value per
// orientation under a single key. Brightness and position share one walk, driven by the kNumbers
// table; the path, with a byte capacity that goes in and comes back, has tests of its own. Values
// arrive through the setters or are planted raw with the put helpers, and are then compared with
// what the getters return. The order of steps within a test matters, because later checks build on
// the value an earlier step left.
class Watermark : public SettingsTest {
 protected:
  wstring key() const { return group_path(W("Watermark")); }
};

struct NumberCase {
  const char* what;
  // Returns the value itself, not a success flag, so an unusable stored value can only show as the
  // fallback. The last argument picks the orientation: 0 is landscape, anything else portrait.
  DWORD (*get)(const DriverDevMode*, int32_t);
  int (*set)(const DriverDevMode*, DWORD, int32_t);
  const char* portrait_value;
  const char* landscape_value;
  DWORD fallback;
  std::vector<DWORD> kept;      // stored, and read back as they are
  std::vector<DWORD> unusable;  // stored, but read as the default
  std::vector<DWORD> refused;
  std::vector<DWORD> foreign;   // stored by another tool, read as the default
};

// Brightness 0 is accepted by the setter yet read as 30, while 101 is refused outright. Position
// takes the single bits 1, 2, 4 and 8; 3 is refused although it lies between accepted values, so a
// plain range check would not do.
const NumberCase kNumbers[] = {
    {"brightness", GetWatermarkBrightness, SetWatermarkBrightness, "First Image Portrait Brightness",
     "First Image Landscape Brightness", 30, {1, 55, 100}, {0}, {101, 0xFFFFFFFF}, {0, 101, 1000}},
    {"position", GetWatermarkPosition, SetWatermarkPosition, "First Image Portrait Position",
     "First Image Landscape Position", 4, {1, 2, 4, 8}, {}, {0, 3, 16, 0xFFFFFFFF}, {0, 3, 16}},
};

TEST_F(Watermark, NumbersDefaultRoundTripAndBounds) {
  for (const auto& c : kNumbers) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0u, c.get(nullptr, 1)) << "no record: a value outside every range";
    EXPECT_EQ(0, c.set(nullptr, c.kept[0], 1));
    // Must come before the writes below: the fallback is expected here because neither orientation
    // has a stored value yet.
    for (int32_t portrait : {1, 0}) {
      EXPECT_EQ(c.fallback, c.get(record(), portrait));
    }

    // Runs before a kept value is stored, so that finding no value proves the refused write left
    // nothing.
    for (DWORD v : c.refused) {
      EXPECT_EQ(0, c.set(record(), v, 1)) << v;
      EXPECT_FALSE(get(key(), W(c.portrait_value))) << "a refused value writes nothing";
    }
    for (DWORD v : c.kept) {
      ASSERT_EQ(1, c.set(record(), v, 1)) << v;
      EXPECT_EQ(v, c.get(record(), 1));
      auto stored = get(key(), W(c.portrait_value));
      ASSERT_TRUE(stored);
      EXPECT_EQ(DWORD(REG_DWORD), stored->type);
      // The low byte comes first: 55 is stored as 37 00 00 00 in hex.
      EXPECT_EQ((std::vector<BYTE>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}), stored->bytes);
    }
    // The same values again, now with something to lose: the loop above left the last kept value
    // stored, 100 for brightness and 8 for position.
    for (DWORD v : c.refused) {
      EXPECT_EQ(0, c.set(record(), v, 1));
      EXPECT_EQ(c.kept.back(), c.get(record(), 1)) << "a refused value leaves the stored one";
    }
    for (DWORD v : c.unusable) {
      EXPECT_EQ(1, c.set(record(), v, 1));
      EXPECT_EQ(c.fallback, c.get(record(), 1)) << v;
    }
    // These go to the landscape value, which the setter calls above did not touch, as they all
    // wrote portrait.
    for (DWORD v : c.foreign) {
      put_dword(key(), W(c.landscape_value), v);
      EXPECT_EQ(c.fallback, c.get(record(), 0)) << v;
    }
    // The first four bytes spell 2, which is valid for both brightness and position, so a getter
    // that merely cut the value short would return 2 and not the fallback.
    const BYTE six[6] = {2, 0, 0, 0, 0, 0};  // more than 4 bytes cannot be read
    put(key(), W(c.landscape_value), REG_BINARY, six, sizeof six);
    EXPECT_EQ(c.fallback, c.get(record(), 0));
  }
}

TEST_F(Watermark, OrientationsAreKeptApart) {
  ASSERT_EQ(1, SetWatermarkBrightness(record(), 70, 1));
  ASSERT_EQ(1, SetWatermarkPosition(record(), 8, 0));
  ASSERT_EQ(1, SetWatermarkImagePath(record(), W("C:\\p.bmp").c_str(), 7));  // any non-zero is portrait
  ASSERT_EQ(1, SetWatermarkImagePath(record(), W("C:\\l.bmp").c_str(), 0));
  EXPECT_EQ(70u, GetWatermarkBrightness(record(), -1));
  // Only portrait brightness and landscape position were written, so the opposite orientations
  // still give their defaults, 30 and 4.
  EXPECT_EQ(30u, GetWatermarkBrightness(record(), 0));
  EXPECT_EQ(8u, GetWatermarkPosition(record(), 0));
  EXPECT_EQ(4u, GetWatermarkPosition(record(), 1));
  EXPECT_TRUE(get(key(), W("First Image Portrait"))->is_text(W("C:\\p.bmp")));
  EXPECT_TRUE(get(key(), W("First Image Landscape"))->is_text(W("C:\\l.bmp")));
}

TEST_F(Watermark, FirstWriteCreatesTheKeyPath) {
  EXPECT_EQ(0, SetWatermarkBrightness(record(), 101, 1));
  EXPECT_EQ(0, SetWatermarkImagePath(record(), nullptr, 1));
  EXPECT_FALSE(key_exists(printer_path())) << "a refused value creates no key";
  ASSERT_EQ(1, SetWatermarkPosition(record(), 2, 1));
  EXPECT_TRUE(key_exists(key()));
}

TEST_F(Watermark, PathSizeProtocol) {
  Marked buffer(300);
  DWORD capacity = buffer.bytes();
  EXPECT_EQ(0, GetWatermarkImagePath(record(), buffer.data(), &capacity, 1)) << "no key";
  // With nothing stored the capacity stays as passed in; a buffer that is too small gets the
  // needed size written back instead.
  EXPECT_EQ(buffer.bytes(), capacity);
  EXPECT_TRUE(buffer.untouched());

  const wstring path = W("D:\\images\\mark.png");
  ASSERT_EQ(1, SetWatermarkImagePath(record(), path.c_str(), 1));
  EXPECT_TRUE(get(key(), W("First Image Portrait"))->is_text(path));
  // Capacities are in bytes and include the terminator: 18 characters and a null make 19 units, so
  // 38.
  const DWORD needed = DWORD(2 * (path.size() + 1));
  struct {
    bool with_buffer;
    DWORD capacity;
    int result;
    // The needed size after a failure, but the caller's own number after a success: 600 stays 600
    // and does not become 38. A null buffer counts as a size query even when the capacity given,
    // 500, would be enough.
    DWORD capacity_after;
  } cases[] = {
      {false, 0, 0, needed},     {false, 500, 0, needed},   {true, 0, 0, needed},
      {true, needed - 2, 0, needed}, {true, needed - 1, 0, needed},
      {true, needed, 1, needed}, {true, 600, 1, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.with_buffer << " capacity " << c.capacity);
    Marked out(300);
    capacity = c.capacity;
    EXPECT_EQ(c.result, GetWatermarkImagePath(record(), c.with_buffer ? out.data() : nullptr, &capacity, 1));
    EXPECT_EQ(c.capacity_after, capacity);
    if (c.result) {
      EXPECT_EQ(path, out.text());
      EXPECT_EQ(Marked::kMark, out.units[path.size() + 1]) << "nothing written after the terminator";
    } else {
      EXPECT_TRUE(out.untouched());
    }
  }
  EXPECT_EQ(0, GetWatermarkImagePath(record(), buffer.data(), nullptr, 1)) << "a null capacity is refused";
  EXPECT_EQ(0, GetWatermarkImagePath(nullptr, buffer.data(), &capacity, 1));
  EXPECT_TRUE(buffer.untouched());
}

TEST_F(Watermark, PathLengthsAndForeignValues) {
  Marked buffer(300);
  DWORD capacity = buffer.bytes();
  ASSERT_EQ(1, SetWatermarkImagePath(record(), W("").c_str(), 0));
  EXPECT_TRUE(get(key(), W("First Image Landscape"))->is_text(W("")));
  EXPECT_EQ(1, GetWatermarkImagePath(record(), buffer.data(), &capacity, 0));
  EXPECT_EQ(W(""), buffer.text());
  // An empty path is still a stored value, so the query asks for 2 bytes, the terminator alone,
  // where a missing value would leave the 0 in place.
  capacity = 0;
  EXPECT_EQ(0, GetWatermarkImagePath(record(), nullptr, &capacity, 0));
  EXPECT_EQ(2u, capacity);

  const wstring longest = varied(260);
  ASSERT_EQ(1, SetWatermarkImagePath(record(), longest.c_str(), 1));
  capacity = buffer.bytes();
  ASSERT_EQ(1, GetWatermarkImagePath(record(), buffer.data(), &capacity, 1));
  EXPECT_EQ(longest, buffer.text());
  // 520 bytes hold the 260 characters but not the terminator, so the read fails and asks for 522.
  capacity = 2 * 260;
  EXPECT_EQ(0, GetWatermarkImagePath(record(), buffer.data(), &capacity, 1));
  EXPECT_EQ(2u * 261, capacity);

  // 261 characters could be stored but never read back: refused, the stored path kept.
  EXPECT_EQ(0, SetWatermarkImagePath(record(), varied(261, 'A').c_str(), 1));
  EXPECT_TRUE(get(key(), W("First Image Portrait"))->is_text(longest));

  // Written by another tool: too long to read; ending at an early null; with a terminator.
  Marked untouched(300);
  put_exact(key(), W("First Image Landscape"), varied(261));
  capacity = untouched.bytes();
  EXPECT_EQ(0, GetWatermarkImagePath(record(), untouched.data(), &capacity, 0));
  // A value too long to read is treated like a missing one: the capacity is left alone, so the
  // caller is not invited to retry with a larger buffer.
  EXPECT_EQ(untouched.bytes(), capacity);
  EXPECT_TRUE(untouched.untouched());
  put_exact(key(), W("First Image Landscape"), W("ab") + wstring(1, 0) + W("cd"));
  capacity = 0;
  EXPECT_EQ(0, GetWatermarkImagePath(record(), nullptr, &capacity, 0));
  // The text ends at the embedded null, so the size is that of "ab" and a terminator, 3 units or 6
  // bytes, not that of the five units stored.
  EXPECT_EQ(6u, capacity);
  // As many units as the 261 characters refused above, but the last one is a terminator. The limit
  // of 260 counts characters only, so this value can be read.
  put_terminated(key(), W("First Image Landscape"), longest);
  capacity = buffer.bytes();
  ASSERT_EQ(1, GetWatermarkImagePath(record(), buffer.data(), &capacity, 0));
  EXPECT_EQ(longest, buffer.text());
}

}  // namespace
}  // namespace prn::test
