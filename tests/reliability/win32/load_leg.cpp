#include "reliability/load_leg.h"

namespace prn::test {

// Every Wine process start costs seconds: fewer records per client.
LegSize leg_size() { return {40, 128u << 10}; }

// Memory and threads are watched on the native leg.
long resident_kib() { return -1; }
int thread_count() { return -1; }

}  // namespace prn::test
