// The native leg's store isolation.
#include "bench/support.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace prn::bench {

namespace {
// Stays empty unless isolate() has made a directory, so remove_dir() then deletes nothing.
std::string g_dir;
void remove_dir() {
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
}  // namespace

void isolate() {
  // Both variables must be set to be kept; one alone is overwritten below.
  if (std::getenv("PRNRELAY_REGISTRY") && std::getenv("PRNRELAY_RUNTIME_DIR")) return;
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/prnbench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) return;
  g_dir = buf.data();
  std::string run = g_dir + "/run";
  ::mkdir(run.c_str(), 0700);
  ::setenv("PRNRELAY_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("PRNRELAY_REGISTRY", (g_dir + "/registry.db").c_str(), 1);
  std::atexit(remove_dir);
}

}  // namespace prn::bench
