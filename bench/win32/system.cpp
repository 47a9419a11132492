// Wine gives every run a throw-away prefix, so there is nothing to isolate.
#include "bench/support.h"

namespace prn::bench {

void isolate() {}

}  // namespace prn::bench
