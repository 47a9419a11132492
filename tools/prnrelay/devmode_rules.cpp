/*
 * Answers what a setter or getter does with a value by looking the field up by name in a constant
 * table, which is built at compile time by expanding accessors.def through macros that keep just
 * the name and the two rules. A query goes through rules_of to a row; judge then weighs the value
 * against the write half, while read_rule puts the read half into words. A field without a row
 * counts as stored and read unchanged. Nothing here is modified at run time, so calls may come in
 * any order.
 */
#include "devmode_rules.h"

#include <cstring>

namespace prn::tool {
namespace {

// ---- The rule words of accessors.def, as the tool reads them ----------------
enum class Write : uint8_t { given, replace, refuse, resolution, colour_depth, text, element };
enum class Copy : uint8_t { whole, bounded, truncating, padded };
enum class axis : uint8_t { x, y };

// Both bounds are inclusive. They mean something only for kinds with a range: as_given and
// text_copy leave them at 0, and judge must not consult them there. copy matters for text alone.
struct WriteRule {
  Write kind;
  int64_t lo, hi, stored;
  Copy copy;
};
struct ReadRule {
  bool reports_other;
  int64_t lo, hi, shown;
};
struct Rules {
  const char* name;
  WriteRule write;
  ReadRule read;
};

constexpr WriteRule as_given() { return {Write::given, 0, 0, 0, Copy::whole}; }
constexpr WriteRule replace_outside(int64_t lo, int64_t hi, int64_t stored) {
  return {Write::replace, lo, hi, stored, Copy::whole};
}
constexpr WriteRule refuse_outside(int64_t lo, int64_t hi) { return {Write::refuse, lo, hi, 0, Copy::whole}; }
// The axis is accepted and dropped, so both axes get the same rule.
constexpr WriteRule resolution_code(axis) { return {Write::resolution, 0, 0x7fff, 0, Copy::whole}; }
constexpr WriteRule colour_depth() { return {Write::colour_depth, 0, 3, 3, Copy::whole}; }
constexpr WriteRule text_copy(Copy copy) { return {Write::text, 0, 0, 0, copy}; }
constexpr WriteRule element_at_most(int64_t max) { return {Write::element, 0, max, 0, Copy::whole}; }

constexpr ReadRule as_stored() { return {false, 0, 0, 0}; }
constexpr ReadRule report_outside(int64_t lo, int64_t hi, int64_t shown) { return {true, lo, hi, shown}; }

// Rows with a rule other than "stored as given, read as stored"; every other
// field (flags, the block, plain values) stores what it is given.
constexpr Rules kRules[] = {
// clang-format off
#define PRN_DM_VALUE(N, T, D, absent, read, write) {#N, write, read},
#define PRN_DM_TEXT(N, copy) {#N, text_copy(Copy::copy), as_stored()},
#define PRN_DM_PLAIN_TEXT(N, fn, D, copy) {#N, text_copy(Copy::copy), as_stored()},
#define PRN_DM_ARRAY(N, D, E, C, max) {#N, element_at_most(max), as_stored()},
#include "devmode/accessors.def"
    // clang-format on
};

// The result points into the static table and stays valid for the whole run; null means no special
// rule. If a name occurred twice, the first row would win.
const Rules* rules_of(const devmode::Field& f) {
  for (const Rules& r : kRules)
    if (std::strcmp(r.name, f.name) == 0) return &r;
  return nullptr;
}

std::string range(int64_t lo, int64_t hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

// The resolution codes the setter turns into dots per inch.
constexpr bool is_resolution_code(int64_t v) { return v >= -6 && v <= -1; }

}  // namespace

Outcome judge(const devmode::Field& f, int64_t v, size_t units) {
  const Rules* r = rules_of(f);
  if (!r) return {};
  const WriteRule& w = r->write;
  const bool outside = v < w.lo || v > w.hi;
  switch (w.kind) {
    case Write::given:
      return {};
    case Write::replace:
      if (!outside) return {};
      return {Verdict::replaced, "the field takes " + range(w.lo, w.hi)};
    case Write::refuse:
      if (!outside) return {};
      return {Verdict::refused, "the field takes " + range(w.lo, w.hi)};
    case Write::colour_depth:
      if (!outside) return {};
      return {Verdict::clamped, "the field takes " + range(w.lo, w.hi)};
    case Write::element:
      if (!outside) return {};
      return {Verdict::refused, "elements take " + range(w.lo, w.hi)};
    case Write::resolution:
      if (v >= 0) return {};
      // Codes must be tested before the general negative case: -4 is a code, -600 is stored as
      // 600, and -40000 is refused because 40000 exceeds 32767.
      if (is_resolution_code(v)) return {Verdict::replaced, "a resolution code, stored as dots per inch"};
      if (-v > w.hi) return {Verdict::refused, "no resolution above " + std::to_string(w.hi) + " fits"};
      return {Verdict::replaced, "a negative resolution is stored as its size"};
    case Write::text: {
      // Only a padded field may be full without a terminator.
      const size_t limit = w.copy == Copy::padded ? f.count : f.count - 1;
      // With a count of 32, a bounded or truncating field holds 31 units: 32 units are refused by
      // the first and clamped by the second, while a padded field takes all 32.
      if (units <= limit) return {};
      const std::string most = "at most " + std::to_string(limit) + " characters";
      return {w.copy == Copy::truncating ? Verdict::clamped : Verdict::refused, most};
    }
  }
  return {};
}

std::string read_rule(const devmode::Field& f) {
  const Rules* r = rules_of(f);
  if (!r || !r->read.reports_other) return {};
  return "stored values outside " + range(r->read.lo, r->read.hi) + " read as " + std::to_string(r->read.shown);
}

}  // namespace prn::tool
