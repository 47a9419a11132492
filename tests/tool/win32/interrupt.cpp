#include "tool/run.h"

namespace prn::test::tool::leg {

// Console control events do not reach a process without a console of its own
// under Wine; the interrupt test is native only.
void interrupt(intptr_t) {}

}  // namespace prn::test::tool::leg
