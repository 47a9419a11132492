// Between the areas' registrations and the runner in main.cpp.
#pragma once

#include "conformance/conformance.h"

#include <string>
#include <vector>

namespace prn::conformance::detail {

struct Line {
  std::string key, value;
};

std::vector<Area>& areas();       // in registration order; main sorts them
void begin_case(const std::string& key);  // "<area>.<case>": where report() writes
std::vector<Line> take_lines();   // what the cases reported since the last call

}  // namespace prn::conformance::detail
