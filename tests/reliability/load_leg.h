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

// The process's resident memory in KiB and its thread count; -1 where the
// leg cannot tell.
long resident_kib();
int thread_count();

}  // namespace prn::test
