/*
 * Interrupts a process by its id with SIGINT, as Ctrl-C does.
 */
#include "tool/run.h"

#include <csignal>

namespace prn::test::tool::leg {

void interrupt(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGINT); }

}  // namespace prn::test::tool::leg
