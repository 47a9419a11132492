/*
 * Reads and changes this process's environment through the C library and makes temporary
 * directories, with an empty string standing for failure.
 */
#include "harness/leg.h"

#include <cstdlib>
#include <string>

namespace prn::test {

void set_variable(const std::string& name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string private_directory() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/prnt-harness-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  return dir ? dir : "";
}

}  // namespace prn::test
