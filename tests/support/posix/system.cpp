/*
 * Gives a test a temporary directory of its own and points two environment variables into it,
 * which child processes inherit; g_dir carries the path from begin to end.
 */
#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace prn::test::sys {

namespace {
std::string g_dir;
}

void begin_isolation(const std::string&) {
  char pattern[] = "/tmp/prnt-XXXXXX";
  char* dir = ::mkdtemp(pattern);
  if (!dir) return;
  g_dir = dir;
  std::string runtime = g_dir + "/run";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("PRNRELAY_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("PRNRELAY_REGISTRY", (g_dir + "/registry.db").c_str(), 1);
}

void end_isolation() {
  // Still empty when mkdtemp failed, so there is nothing to remove.
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  g_dir.clear();
}

}  // namespace prn::test::sys
