#include "support/support.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace prn::test::sys {

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
int pid() { return static_cast<int>(::getpid()); }

intptr_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return 0;
  return child;
}

int wait(intptr_t process, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (r == static_cast<pid_t>(process)) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void kill(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGKILL); }
void close(intptr_t) {}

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
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  g_dir.clear();
}

}  // namespace prn::test::sys
