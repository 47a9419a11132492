// The text fields: capacities, the three copy rules, copies whose source lies
// inside the record, and the texts without a public accessor.
#include "record.h"
#include "support/support.h"

namespace {

using namespace prn;
using devmode::Field;
using test::Record;
using test::wstring;

enum class Rule { whole, bounded, truncating };
struct TextCase {
  const char* name;
  uint32_t capacity;  // in units, the terminator included
  Rule rule;
};
const TextCase kTexts[] = {
    {"TextA1", 260, Rule::whole},      {"TextB1", 260, Rule::bounded},    {"TextB2", 260, Rule::bounded},
    {"TextB3", 9, Rule::bounded},      {"TextB4", 5, Rule::bounded},      {"TextB5", 260, Rule::bounded},
    {"TextB6", 260, Rule::whole},      {"TextB7", 260, Rule::whole},      {"TextB8", 260, Rule::whole},
    {"TextB9", 260, Rule::bounded},    {"TextB10", 260, Rule::bounded},   {"TextB11", 260, Rule::bounded},
    {"TextC1", 128, Rule::truncating}, {"TextC2", 128, Rule::truncating}, {"TextE1", 66, Rule::whole},
};

wstring letters(uint32_t n, WCHAR first = WCHAR('a')) {
  wstring s;
  for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<WCHAR>(first + i % 26));
  return s;
}

// The field's units as they lie in the record.
std::vector<WCHAR> units(Record& rec, const Field& f) {
  std::vector<WCHAR> out;
  for (uint32_t i = 0; i < f.count; ++i) out.push_back(devmode::text_unit(f.get_text(rec.get()), i));
  return out;
}

TEST(DevModeTexts, EveryTextFieldHasItsCase) {
  int texts = 0;
  for (const Field& f : devmode::kFields) texts += f.kind == devmode::Kind::text && f.accessor;
  EXPECT_EQ(texts, static_cast<int>(std::size(kTexts)));
}

TEST(DevModeTexts, CapacityAndCopyRules) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    const Field& f = test::field(c.name);
    ASSERT_EQ(f.count, c.capacity);
    Record rec;
    rec.randomize(c.capacity);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(f.get_text(rec.get())), rec.bytes() + f.offset);

    // capacity - 1 characters fill the field, the terminator in its last unit.
    const wstring full = letters(c.capacity - 1);
    auto before = rec.snapshot();
    f.set_text(rec.get(), full.c_str());
    std::vector<WCHAR> got = units(rec, f);
    EXPECT_EQ(wstring(got.begin(), got.end() - 1), full);
    EXPECT_EQ(got.back(), 0);
    EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{f.offset, f.size}}), "");

    // One character more: only the truncating copy takes it, cut to fit.
    before = rec.snapshot();
    const wstring too_long = letters(c.capacity, WCHAR('A'));
    f.set_text(rec.get(), too_long.c_str());
    if (c.rule == Rule::truncating) {
      EXPECT_EQ(test::read_text(f.get_text(rec.get()), c.capacity), too_long.substr(0, c.capacity - 1));
    } else {
      EXPECT_EQ(rec.snapshot(), before);
    }

    // A short text: the truncating copy clears every unit after it; the
    // others copy the text and its terminator and nothing more.
    rec.randomize(c.capacity + 1);
    before = rec.snapshot();
    const wstring xy = test::W("xy");
    f.set_text(rec.get(), xy.c_str());
    got = units(rec, f);
    EXPECT_EQ(got[0], WCHAR('x'));
    EXPECT_EQ(got[1], WCHAR('y'));
    EXPECT_EQ(got[2], 0);
    const uint32_t last_written = c.rule == Rule::truncating ? f.size : 6;
    EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{f.offset, last_written}}), "");
    if (c.rule == Rule::truncating) {
      for (uint32_t i = 2; i < c.capacity; ++i) EXPECT_EQ(got[i], 0) << i;
    }

    // The empty text, and a null text that changes nothing.
    f.set_text(rec.get(), test::W("").c_str());
    EXPECT_EQ(devmode::text_unit(f.get_text(rec.get()), 0), 0);
    before = rec.snapshot();
    f.set_text(rec.get(), nullptr);
    EXPECT_EQ(rec.snapshot(), before);
  }
}

TEST(DevModeTexts, TruncatingCopyKeepsTheFirst127Characters) {
  Record rec;
  rec.randomize(3);
  const wstring text = letters(200);
  SetTextC1(rec.get(), text.c_str());
  const std::vector<WCHAR> got = units(rec, test::field("TextC1"));
  EXPECT_EQ(wstring(got.begin(), got.begin() + 127), text.substr(0, 127));
  for (uint32_t i = 127; i < 128; ++i) EXPECT_EQ(got[i], 0);
}

// The source may lie in the record itself, even inside the field it is
// copied into: every copy behaves as if through a separate buffer.
TEST(DevModeTexts, SourceInsideTheRecord) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    const Field& f = test::field(c.name);
    Record rec;
    rec.randomize(c.capacity);
    const wstring text = letters(c.capacity - 1);
    f.set_text(rec.get(), text.c_str());
    f.set_text(rec.get(), f.get_text(rec.get()) + 1);  // drop the first character
    EXPECT_EQ(test::read_text(f.get_text(rec.get()), c.capacity), text.substr(1));
  }

  // A source that starts before the field and runs into it: TextB1's last 59
  // units, unterminated, then TextB2's first units.
  Record rec;
  const wstring b2 = letters(100, WCHAR('A'));
  SetTextB2(rec.get(), b2.c_str());
  const wstring b1 = letters(259);
  SetTextB1(rec.get(), b1.c_str());
  rec.store(devmode::offset::TextB1 + 2 * 259, 2, WCHAR('!'));  // overwrite B1's terminator
  const WCHAR* source = GetTextB1(rec.get()) + 201;
  const wstring expected = b1.substr(201) + WCHAR('!') + b2;
  SetTextB2(rec.get(), source);
  EXPECT_EQ(test::read_text(GetTextB2(rec.get()), 260), expected);

  // The same into a truncating field, from the field just before it.
  Record rec2;
  const wstring c1 = letters(127);
  SetTextC1(rec2.get(), c1.c_str());
  SetTextC2(rec2.get(), letters(127, WCHAR('A')).c_str());
  rec2.store(devmode::offset::TextC1 + 2 * 127, 2, WCHAR('#'));
  SetTextC2(rec2.get(), GetTextC1(rec2.get()) + 100);
  EXPECT_EQ(test::read_text(GetTextC2(rec2.get()), 128),
            (c1.substr(100) + WCHAR('#') + letters(127, WCHAR('A'))).substr(0, 127));
}

// TextE1 starts at an odd offset: set and read through it like any other.
TEST(DevModeTexts, OddOffsetText) {
  Record rec;
  rec.randomize(5);
  ASSERT_EQ(devmode::offset::TextE1 % 2, 1u);
  const wstring text = letters(65, WCHAR('E'));
  SetTextE1(rec.get(), text.c_str());
  EXPECT_EQ(rec.load(devmode::offset::TextE1, 2), static_cast<uint32_t>(WCHAR('E')));
  EXPECT_EQ(rec.load(devmode::offset::TextE1 + 130, 2), 0u);
  EXPECT_EQ(test::read_text(GetTextE1(rec.get()), 66), text);
}

TEST(DevModeTexts, UserSidAndDeviceName) {
  Record rec;
  rec.randomize(6);
  const Field& sid = test::field("UserSid");
  EXPECT_EQ(sid.count, 256u);
  devmode::set_user_sid(rec.get(), letters(255).c_str());
  EXPECT_EQ(test::read_text(devmode::user_sid(rec.get()), 256), letters(255));
  auto before = rec.snapshot();
  devmode::set_user_sid(rec.get(), letters(256).c_str());
  EXPECT_EQ(rec.snapshot(), before);

  // The device name may fill all 32 units with no terminator; a shorter one
  // is followed by zeros to the end of the field.
  devmode::set_device_name(rec.get(), letters(32).c_str());
  EXPECT_EQ(test::read_text(devmode::device_name(rec.get()), 32), letters(32));
  before = rec.snapshot();
  devmode::set_device_name(rec.get(), letters(33).c_str());
  EXPECT_EQ(rec.snapshot(), before);
  devmode::set_device_name(rec.get(), test::W("Printer").c_str());
  for (uint32_t i = 7; i < 32; ++i) EXPECT_EQ(devmode::text_unit(devmode::device_name(rec.get()), i), 0) << i;
  EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{0, 64}}), "");
  EXPECT_EQ(devmode::user_sid(nullptr), nullptr);
  EXPECT_EQ(devmode::device_name(nullptr), nullptr);
}

}  // namespace
