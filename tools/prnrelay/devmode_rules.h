// What a device-mode setter does with a value, told from the field's own
// write rule in devmode/accessors.def (the table the accessors are stamped
// from), not from comparing bytes: a value may be stored as given, replaced
// by a fixed value, clamped, or refused with the field left as it was.
#pragma once

#include "devmode/fields.h"

#include <cstdint>
#include <string>

namespace prn::tool {

enum class Verdict : uint8_t { stored, replaced, clamped, refused };

struct Outcome {
  Verdict verdict = Verdict::stored;
  std::string rule;  // the rule in words: "the field takes 0..99"; empty when stored as given
};

// For a number, flag or list element (`number`), or a text of `units` UTF-16
// code units. Blocks are stored as given.
Outcome judge(const devmode::Field& field, int64_t number, size_t units);

// How the field's getter reports a stored number, when it reports some
// stored values as another ("stored values outside 0..199 read as 199");
// empty when it reports what is stored.
std::string read_rule(const devmode::Field& field);

}  // namespace prn::tool
