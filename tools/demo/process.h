// The demo's own process, and the driver side it starts (tools/demo/<leg>/).
#pragma once

#include <cstdint>
#include <string>

namespace prn::demo {

int process_id();
// Runs this executable again with the same arguments and `variable` set to
// `value` in its environment only; 0 when it could not start.
intptr_t start_self(int argc, char** argv, const char* variable, const std::string& value);
// Waits for a process from start_self and releases it; its exit code.
int wait_for(intptr_t process);

}  // namespace prn::demo
