#include "reliability/load_leg.h"

namespace prn::test {

// Every Wine process start costs seconds: fewer records per client.
LegSize leg_size() { return {40, 128u << 10}; }

}  // namespace prn::test
