// What the load test asks of each leg (tests/reliability/<leg>/load_leg.cpp).
#pragma once

#include <cstddef>

namespace prn::test {

// The run that fits CI on this leg: records per client and the largest bulk.
struct LegSize {
  int records;
  size_t max_bulk;
};
LegSize leg_size();

}  // namespace prn::test
