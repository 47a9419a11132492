#include "support/support.h"

#include "tools/common/process.h"

namespace prn::test::sys {

// Under Wine the prefix is thrown away after the run; tests keep apart by
// unique pipe, event and printer names.
void begin_isolation(const std::string&) {}
void end_isolation() {}

// A running executable's file cannot be replaced on Windows.
std::string self_program() { return process::self_path(); }

}  // namespace prn::test::sys
