#include "support/support.h"

namespace prn::test::sys {

// Under Wine the prefix is thrown away after the run; tests keep apart by
// unique pipe, event and printer names.
void begin_isolation(const std::string&) {}
void end_isolation() {}

}  // namespace prn::test::sys
