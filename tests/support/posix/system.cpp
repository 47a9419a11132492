#include "support/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace prn::test::sys {

namespace {
std::string g_dir;
}

void begin_isolation(const std::string&) {
  // A test that cannot have its own store and pipe directory would run on
  // the user's real ones: stop the program instead.
  auto refuse = [](const char* what) {
    std::fprintf(stderr, "test isolation: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
  };
  char pattern[] = "/tmp/prnt-XXXXXX";
  char* dir = ::mkdtemp(pattern);
  if (!dir) refuse("mkdtemp");
  g_dir = dir;
  std::string runtime = g_dir + "/run";
  if (::mkdir(runtime.c_str(), 0700) != 0) refuse("mkdir");
  if (::setenv("PRNRELAY_RUNTIME_DIR", runtime.c_str(), 1) != 0 ||
      ::setenv("PRNRELAY_REGISTRY", (g_dir + "/registry.db").c_str(), 1) != 0)
    refuse("setenv");
}

void end_isolation() {
  // Still empty when mkdtemp failed, so there is nothing to remove.
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  g_dir.clear();
}

}  // namespace prn::test::sys
