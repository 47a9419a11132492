/*
 * Gives leg_size() its posix values, 100 and 256 * 1024 = 262144.
 */
#include "reliability/load_leg.h"

namespace prn::test {

LegSize leg_size() { return {100, 256u << 10}; }

}  // namespace prn::test
