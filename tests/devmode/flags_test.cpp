// The flag words bit by bit: every flag set and cleared alone, the bits
// without a flag carried, and the answers of the odd getters.
#include "record.h"
#include "support/support.h"

namespace {

using namespace prn;
using test::Record;

struct Word {
  char letter;
  uint32_t offset, size;
  std::vector<uint32_t> flags;        // bit n is flag <letter>n
  std::vector<uint32_t> absent_zero;  // flags whose getter answers 0 without a record
};

std::vector<uint32_t> bits(std::initializer_list<std::pair<uint32_t, uint32_t>> spans) {
  std::vector<uint32_t> out;
  for (auto [from, to] : spans) {
    for (uint32_t b = from; b <= to; ++b) out.push_back(b);
  }
  return out;
}

const Word kWords[] = {
    {'A', 220, 4, bits({{2, 11}, {13, 16}, {18, 31}}), {28, 29, 30, 31}},
    {'B', 776, 4, bits({{0, 6}}), {}},
    {'C', 6012, 4, bits({{0, 10}}), {10}},
    {'D', 6624, 4, bits({{0, 24}}), {}},
    {'E', 6652, 2, bits({{5, 12}}), {}},
};

bool has(const std::vector<uint32_t>& v, uint32_t b) { return std::find(v.begin(), v.end(), b) != v.end(); }

// What the getter answers for an on flag: 1, except the flags that answer
// their bit's own value.
int64_t on_answer(const std::string& name) {
  if (name == "FlagA3") return 8;
  return 1;
}

TEST(DevModeFlags, EachBitAlone) {
  uint32_t seed = 100;
  for (const Word& w : kWords) {
    for (uint32_t bit = 0; bit < 8 * w.size; ++bit) {
      const std::string name = std::string("Flag") + w.letter + std::to_string(bit);
      SCOPED_TRACE(name);
      const devmode::Field* f = devmode::find_field(name.c_str());
      if (!has(w.flags, bit)) {
        EXPECT_EQ(f, nullptr) << "a bit without a flag has no accessor";
        continue;
      }
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->offset, w.offset);
      EXPECT_EQ(f->count, bit);
      EXPECT_EQ(f->get(nullptr), has(w.absent_zero, bit) ? 0 : 1);

      // B6 is stored inverted: on while its bit is 0.
      const bool inverted = name == "FlagB6";
      const uint32_t mask = uint32_t(1) << bit;
      for (int round = 0; round < 2; ++round) {
        Record rec;
        rec.randomize(seed++);
        const uint32_t word = rec.load(w.offset, w.size);
        const auto before = rec.snapshot();

        f->set(rec.get(), 1);  // SetFlag...
        EXPECT_EQ(rec.load(w.offset, w.size), inverted ? (word & ~mask) : (word | mask));
        EXPECT_EQ(f->get(rec.get()), on_answer(name));
        EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{w.offset, w.size}}), "");

        f->set(rec.get(), 0);  // ClearFlag...
        EXPECT_EQ(rec.load(w.offset, w.size), inverted ? (word | mask) : (word & ~mask));
        EXPECT_EQ(f->get(rec.get()), 0);
        EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{w.offset, w.size}}), "");
      }
    }
  }
}

TEST(DevModeFlags, NamedOperationsMatchTheirBits) {
  Record rec;
  SetFlagA5(rec.get());
  EXPECT_EQ(GetFlagA5(rec.get()), 1);
  EXPECT_EQ(GetFlagA5Bit(rec.get()), 32);
  EXPECT_EQ(GetFlagA5Bit(nullptr), 1);
  ClearFlagA5(rec.get());
  EXPECT_EQ(GetFlagA5Bit(rec.get()), 0);
  SetFlagA3(rec.get());
  EXPECT_EQ(GetFlagA3(rec.get()), 8);
  EXPECT_EQ(rec.load(220, 4), 8u);
  SetFlagD17(rec.get());
  EXPECT_EQ(rec.load(6624, 4), 1u << 17);
  SetFlagE12(rec.get());
  EXPECT_EQ(GetFlagsE(rec.get()), 1u << 12);

  // B6 on a zero record: already on, and setting it keeps bit 6 at 0.
  Record zero;
  EXPECT_EQ(GetFlagB6(zero.get()), 1);
  SetFlagB6(zero.get());
  EXPECT_EQ(zero.load(776, 4), 0u);
  ClearFlagB6(zero.get());
  EXPECT_EQ(zero.load(776, 4), 1u << 6);
  EXPECT_EQ(GetFlagB6(zero.get()), 0);
  SetFlagB6(nullptr);
  ClearFlagB6(nullptr);
}

// Every flag reads off on a zero record, except B6.
TEST(DevModeFlags, ZeroRecord) {
  Record rec;
  for (const devmode::Field& f : devmode::kFields) {
    if (f.kind != devmode::Kind::flag) continue;
    EXPECT_EQ(f.get(rec.get()), std::string(f.name) == "FlagB6" ? 1 : 0) << f.name;
  }
}

// The whole-word pair of FlagsE rewrites all 16 bits, the unnamed ones too.
TEST(DevModeFlags, FlagsEAsOneWord) {
  Record rec;
  rec.randomize(8);
  const auto before = rec.snapshot();
  SetFlagsE(rec.get(), 0xa55a);
  EXPECT_EQ(rec.load(6652, 2), 0xa55au);
  EXPECT_EQ(GetFlagsE(rec.get()), 0xa55a);
  EXPECT_EQ(GetFlagE7(rec.get()), 0);
  EXPECT_EQ(GetFlagE8(rec.get()), 1);
  EXPECT_EQ(test::changed_outside(before, rec.snapshot(), {{6652, 2}}), "");
}

TEST(DevModeFlags, ProtectedModeRootIsBitZeroOfRegistryFlags) {
  Record rec;
  rec.store(devmode::offset::RegistryFlags, 1, 0xfe);
  EXPECT_FALSE(devmode::protected_mode_root(rec.get()));
  devmode::set_protected_mode_root(rec.get(), true);
  EXPECT_EQ(rec.load(devmode::offset::RegistryFlags, 1), 0xffu);
  EXPECT_TRUE(devmode::protected_mode_root(rec.get()));
  devmode::set_protected_mode_root(rec.get(), false);
  EXPECT_EQ(rec.load(devmode::offset::RegistryFlags, 1), 0xfeu);
  EXPECT_FALSE(devmode::protected_mode_root(nullptr));
}

}  // namespace
