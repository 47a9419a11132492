// What the harness tests need of each leg (tests/harness/<leg>/leg.cpp).
#pragma once

#include <string>

namespace prn::test {

void set_variable(const std::string& name, const std::string& value);  // empty removes it
std::string variable(const std::string& name);                         // empty when unset
// A directory of this process's own, created anew (no one else's file can be
// there); removed by the caller.
std::string private_directory();

}  // namespace prn::test
