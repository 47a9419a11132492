// The accessor family over every field: answers without a record, round
// trips, range edges, and the rule that a setter changes nothing but its field.
#include <climits>

#include "record.h"
#include "support/support.h"

namespace {

using namespace prn;
using devmode::Field;
using devmode::Kind;
using test::Range;
using test::Record;
using test::W;

// INT64_MIN lies outside the range of the 32-bit and narrower fields tested here, so it can't
// collide with a real answer. kAsRead can share the value because each marker is tested in a
// different member of Write: kKept in `reads`, kAsRead in `stores`.
constexpr int64_t kKept = INT64_MIN;  // the write is refused: the field keeps its value
constexpr int64_t kAsRead = INT64_MIN;

// One setter call and its outcome. A getter may limit what the setter stored as given: {200, 199,
// 200} for ValueA5 means 200 lands in the field but reads as 199. Rows without a third number
// expect the field to hold what the getter answers.
struct Write {
  int64_t given;
  int64_t reads;             // what the getter answers afterwards, or kKept
  int64_t stores = kAsRead;  // the raw field afterwards, when it differs from `reads`
};
// Bypasses the setter, so the getter's own handling of out-of-range content shows: ValueC1 refuses
// a write of 101, yet 101 already in the field must read as 30.
struct Raw {
  uint32_t stored;  // put into the field's bytes directly
  int64_t reads;
};
struct NumberCase {
  const char* name;
  // The getter's answer for a null record; it need not match what a zero field reads (PixelWidth:
  // 1728 against 0).
  int64_t absent;
  std::vector<Write> writes;
  std::vector<Raw> raw;
  Range also{0, 0};  // a second member the setter writes
};

// Setting ColorDepthIndex also rewrites these four bytes, so both tests that look for stray writes
// must excuse them. Keep this above kNumbers, whose initializer copies it.
const Range kBitsPerPel{devmode::offset::dmBitsPerPel, 4};

// The value fields and their rules. -1 as an argument is the unsigned view
// of a negative number (4294967295 for a 32-bit field).
const std::vector<NumberCase> kNumbers = {
    {"ValueA1", 4, {{0, 0}, {38, 38}, {39, 19}, {-1, 19}}, {{39, 39}}},
    {"ValueA2", 0, {{0x7fffffff, 0x7fffffff}, {-1, 0xffffffff}}},
    {"ValueA3", 0, {{0, 0}, {99, 99}, {100, 99}, {150, 99}, {-1, 99}}, {{150, 99}, {99, 99}}},
    {"ValueA4", 0, {{-1, 0xffffffff}}},
    {"ValueA5", 0, {{199, 199}, {200, 199, 200}, {500, 199, 500}, {-1, 199, 0xffffffff}}, {{500, 199}, {199, 199}}},
    {"PixelWidth", 1728, {{0, 0}, {-1, 0xffffffff}}},
    {"PixelHeight", 2200, {{0, 0}, {-1, 0xffffffff}}},
    {"ValueB1", 0, {{0, 0}, {6, 6}, {7, 0}, {-1, 0}}, {{7, 0}, {6, 6}, {0xffffffff, 0}}},
    {"ValueB2", 0, {{-1, 0xffffffff}, {0, 0}}},
    {"ValueC1", 30, {{100, 100}, {0, 0}, {101, kKept}, {65536, kKept}, {-1, kKept}}, {{0, 0}, {101, 30}, {0xffff, 30}}},
    {"ValueC2",
     30,
     {{1, 1}, {100, 100}, {0, kKept}, {101, kKept}, {65537, kKept}, {-1, kKept}},
     {{0, 30}, {101, 30}, {1, 1}}},
    {"ValueD1", 0, {{-1, 0xffffffff}}},
    {"ValueD2", 0, {{-1, 0xffffffff}}},
    {"Angle",
     0,
     {{-180, -180}, {180, 180}, {0, 0}, {181, kKept}, {-181, kKept}, {INT32_MIN, kKept}, {INT32_MAX, kKept}},
     {{0xffffff4c, -180}}},
    {"ValueD3", 0, {{-1, 0xffffffff}}},
    {"ValueD4", 0, {{-1, 0xffffffff}}},
    {"ValueD5", 0, {{-1, 0xffffffff}}},
    {"FlagsE", 0, {{0xffff, 0xffff}, {0, 0}}},
    {"ValueE1", 0, {{0xff, 0xff}, {0, 0}}},
    {"Orientation", 1, {{-32768, -32768}, {32767, 32767}, {0, 0}}},
    {"PaperSize", 1, {{-32768, -32768}, {32767, 32767}, {0, 0}}},
    {"PaperLength", 1, {{-32768, -32768}, {32767, 32767}, {0, 0}}},
    {"PaperWidth", 1, {{-32768, -32768}, {32767, 32767}, {0, 0}}},
    {"PrintQuality", 300, {{150, 150}, {0, 0}, {-32768, kKept}}, {{0xff9c, -100}}},
    {"YResolution", 300, {{150, 150}, {0, 0}, {-32768, kKept}}, {{0xff9c, -100}}},
    {"ColorDepthIndex", 0, {{0, 0}, {3, 3}, {4, 3, 3}, {-1, 3, 3}}, {{9, 3}, {2, 2}}, kBitsPerPel},
    {"BitsPerPixel", 1, {}, {{0, 1}, {1, 8}, {2, 8}, {3, 24}, {9, 24}}},
    {"PrinterID", 0, {{-5, -5}, {INT32_MIN, INT32_MIN}}},
};

// Compares by content, since the names are plain char pointers. The result points into kNumbers
// and stays valid for the whole run; null means the name has no row.
const NumberCase* number_case(const char* name) {
  for (const NumberCase& c : kNumbers) {
    if (std::string(c.name) == name) return &c;
  }
  return nullptr;
}

// Guards the next test, which walks kNumbers and not the field table: a number field added without
// a row would otherwise go unchecked there without notice.
TEST(DevModeValues, EveryNumberFieldHasItsCase) {
  for (const Field& f : devmode::kFields) {
    if (f.kind == Kind::number) {
      EXPECT_NE(number_case(f.name), nullptr) << f.name;
    }
  }
}

TEST(DevModeValues, RulesOnWritingAndReading) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.name);
    const Field& f = test::field(c.name);
    EXPECT_EQ(f.get(nullptr), c.absent);
    for (const Write& w : c.writes) {
      SCOPED_TRACE(w.given);
      // A fresh record for each row keeps one write from affecting the next; seeding with the
      // given value makes a failure repeatable.
      Record rec;
      rec.randomize(static_cast<uint32_t>(w.given));
      rec.store(f.offset, f.size, 0);  // a valid prior value for every field but ValueC2
      // ValueC2 accepts 1 to 100 and reads a stored 0 as 30, so its prior value has to be a
      // nonzero one such as 50.
      if (std::string(c.name) == "ValueC2") rec.store(f.offset, f.size, 50);
      const int64_t prior = f.get(rec.get());
      const auto before = rec.snapshot();
      f.set(rec.get(), w.given);
      // A refused write must leave the whole record as it was, including bytes listed in `also`.
      // The checks further down need a real number, hence the continue.
      if (w.reads == kKept) {
        EXPECT_EQ(rec.snapshot(), before);
        EXPECT_EQ(f.get(rec.get()), prior);
        continue;
      }
      EXPECT_EQ(f.get(rec.get()), w.reads);
      const int64_t stores = w.stores == kAsRead ? w.reads : w.stores;
      // The mask cuts the expected value to the field's width: for 2 bytes the shift is 16 and the
      // mask 0xffff, so -32768 becomes 0x8000. The size must be 1 to 4, as 0 would shift by 32,
      // which is undefined.
      EXPECT_EQ(rec.load(f.offset, f.size), static_cast<uint32_t>(stores) & (0xffffffffu >> (32 - 8 * f.size)));
      EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{f.offset, f.size}, c.also}), "");
    }
    // Signed fields show their sign extension here: 0xff9c in the 16-bit PrintQuality must read as
    // -100.
    for (const Raw& raw : c.raw) {
      Record rec;
      rec.randomize(raw.stored);
      rec.store(f.offset, f.size, raw.stored);
      EXPECT_EQ(f.get(rec.get()), raw.reads) << "stored " << raw.stored;
    }
  }
}

// Unlike the table's getters, this one returns a success flag and delivers the value through a
// pointer. The 77 proves that a failed read leaves the caller's variable alone.
TEST(DevModeValues, ValueB2ReportsSuccess) {
  uint32_t result = 77;
  EXPECT_EQ(GetValueB2(nullptr, &result), 0);
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(SetValueB2(nullptr, 5), 0);
  Record rec;
  rec.randomize(2);
  const auto before = rec.snapshot();
  EXPECT_EQ(GetValueB2(rec.get(), nullptr), 0);
  EXPECT_EQ(rec.snapshot(), before);
  EXPECT_EQ(SetValueB2(rec.get(), 0xfffffffe), 1);
  EXPECT_EQ(GetValueB2(rec.get(), &result), 1);
  EXPECT_EQ(result, 0xfffffffeu);
}

// Without a record: texts answer null, the block 92 zero bytes, the array 0,
// and no setter touches anything (a null record must simply not crash).
TEST(DevModeValues, NoRecord) {
  for (const Field& f : devmode::kFields) {
    SCOPED_TRACE(f.name);
    switch (f.kind) {
      case Kind::flag:
      case Kind::number:
        // An entry can come without a setter, and calling an empty one would crash. Null-record
        // answers of number fields are compared in RulesOnWritingAndReading.
        if (f.set) f.set(nullptr, 1);
        break;
      case Kind::text:
        EXPECT_EQ(f.get_text(nullptr), nullptr);
        f.set_text(nullptr, W("x").c_str());
        break;
      case Kind::block: {
        const DriverDevModeBlockC b = f.get_block(nullptr);
        for (unsigned char c : b.bytes) EXPECT_EQ(c, 0);
        f.set_block(nullptr, b);
        break;
      }
      case Kind::array:
        for (int32_t i : {0, 7}) EXPECT_EQ(f.get_element(nullptr, i), 0u);
        f.set_element(nullptr, 0, 1);
        break;
    }
  }
}

// The strong check, over every entry of the field table: whatever a setter is
// given, it changes no byte outside its own field (a flag: its word).
TEST(DevModeValues, NoSetterWritesOutsideItsField) {
  // Chosen around the limits in kNumbers: 38 and 39 for ValueA1, 100 and 101 for ValueC1, 180 and
  // -181 for Angle, plus 65535 and 65536 at the edge of 16 bits.
  const std::vector<int64_t> numbers = {0,    1,   -1,    2,     7,         38,        39, 100, 101,   180,
                                        -181, 255, 65535, 65536, INT32_MAX, INT32_MIN, -5, -6,  -32768};
  const test::wstring long_text(300, WCHAR('L'));
  for (const Field& f : devmode::kFields) {
    SCOPED_TRACE(f.name);
    const Range own{f.offset, f.size};
    const Range also = std::string(f.name) == "ColorDepthIndex" ? kBitsPerPel : Range{0, 0};
    uint32_t seed = 1;
    // Each call gets its own random record. The seed has already advanced when a failure prints,
    // so `seed - 1` names the seed that built the failing record.
    auto check = [&](auto&& call) {
      Record rec;
      rec.randomize(seed++);
      const auto before = rec.snapshot();
      call(rec.get());
      EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {own, also}), "") << "call " << seed - 1;
    };
    switch (f.kind) {
      case Kind::flag:
      case Kind::number:
        if (!f.set) break;
        for (int64_t v : numbers) check([&](DriverDevMode* r) { f.set(r, v); });
        break;
      case Kind::text:
        // Lengths from empty to well past the field, closest together around f.count, where an
        // off-by-one in cutting or terminating would spill into the next field.
        for (uint32_t n : {0u, 1u, f.count - 2, f.count - 1, f.count, f.count + 1, 300u}) {
          const test::wstring text = long_text.substr(0, n);
          check([&](DriverDevMode* r) { f.set_text(r, text.c_str()); });
        }
        check([&](DriverDevMode* r) { f.set_text(r, nullptr); });
        break;
      case Kind::block: {
        DriverDevModeBlockC b;
        for (unsigned char& c : b.bytes) c = 0xee;
        check([&](DriverDevMode* r) { f.set_block(r, b); });
        break;
      }
      case Kind::array:
        // 7 is the last valid index and 8 the first beyond it; 9 is the largest value SetChoice
        // takes and 10 the first it refuses.
        for (int32_t i : {INT32_MIN, -1, 0, 3, 7, 8, 9, INT32_MAX}) {
          for (uint32_t v : {0u, 9u, 10u, 0xffffffffu}) check([&](DriverDevMode* r) { f.set_element(r, i, v); });
        }
        break;
    }
  }
}

TEST(DevModeValues, ZeroRecordReadsAsValid) {
  Record rec;
  for (const char* name : {"ValueC1", "ValueA1", "PixelWidth", "Angle"}) EXPECT_EQ(test::field(name).get(rec.get()), 0);
  // Zero is outside ValueC2's range of 1 to 100, so it reads as the default, unlike the fields
  // above, which accept 0.
  EXPECT_EQ(GetValueC2(rec.get()), 30u);
  for (const Field& f : devmode::kFields) {
    if (f.kind == Kind::text) {
      EXPECT_EQ(devmode::text_unit(f.get_text(rec.get()), 0), 0) << f.name;
    }
  }
}

// ---- The block and the array -------------------------------------------------

TEST(DevModeBlock, CopiedWholeBothWays) {
  Record rec;
  rec.randomize(9);
  DriverDevModeBlockC in;
  // Gives 92 different bytes, 255 down to 164, so a shifted or shortened copy can't pass.
  for (int i = 0; i < 92; ++i) in.bytes[i] = static_cast<unsigned char>(255 - i);
  SetBlockC(rec.get(), in);
  DriverDevModeBlockC out = GetBlockC(rec.get());
  for (int i = 0; i < 92; ++i) EXPECT_EQ(out.bytes[i], in.bytes[i]);
  // What the getter hands out is a copy: changing it leaves the record alone.
  out.bytes[0] ^= 0xff;
  EXPECT_EQ(GetBlockC(rec.get()).bytes[0], in.bytes[0]);
}

TEST(DevModeChoice, IndexAndValueBounds) {
  Record rec;
  rec.randomize(4);
  for (int32_t i = 0; i < 8; ++i) {
    SetChoice(rec.get(), i, static_cast<uint32_t>(9 - i));
    EXPECT_EQ(GetChoice(rec.get(), i), static_cast<uint32_t>(9 - i));
  }
  const uint8_t e1 = GetValueE1(rec.get());
  SetChoice(rec.get(), 7, 9);  // the last element, right before ValueE1
  EXPECT_EQ(GetChoice(rec.get(), 7), 9u);
  EXPECT_EQ(GetValueE1(rec.get()), e1);
  // The complement differs from e1 in all eight bits, so this write is sure to change the byte
  // next to element 7, which must still hold 9.
  SetValueE1(rec.get(), static_cast<uint8_t>(~e1));
  EXPECT_EQ(GetChoice(rec.get(), 7), 9u);

  const auto before = rec.snapshot();
  SetChoice(rec.get(), 8, 1);
  SetChoice(rec.get(), -1, 1);
  SetChoice(rec.get(), 0, 10);
  SetChoice(rec.get(), 0, 0xffffffff);
  EXPECT_EQ(rec.snapshot(), before);
  for (int32_t i : {8, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(GetChoice(rec.get(), i), 0u) << i;
  // Elements read zero-extended.
  rec.store(devmode::offset::ChoiceArray, 2, 0xffff);
  // The limit of 9 applies to writing; the getter passes on whatever is stored.
  EXPECT_EQ(GetChoice(rec.get(), 0), 0xffffu);
}

}  // namespace
