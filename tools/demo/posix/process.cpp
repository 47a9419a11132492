/*
 * Starts a second copy of the running executable and collects its exit code. start_self returns
 * the child's process id, or 0 on failure, and wait_for reaps that child.
 */
#include "process.h"

#include <cstdlib>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace prn::demo {

int process_id() { return static_cast<int>(getpid()); }

intptr_t start_self(int argc, char** argv, const char* variable, const std::string& value) {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return 0;
  std::string self(buf.data(), static_cast<size_t>(n));
  std::vector<char*> args{self.data()};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  // The child inherits environ, so the variable is set just for the spawn and removed after it.
  setenv(variable, value.c_str(), 1);
  pid_t child = 0;
  const bool started = posix_spawn(&child, self.c_str(), nullptr, nullptr, args.data(), environ) == 0;
  unsetenv(variable);
  return started ? child : 0;
}

int wait_for(intptr_t process) {
  int status = 0;
  // 127 stands for a failed wait, 128 for a child that did not exit normally, for example one
  // ended by a signal.
  if (waitpid(static_cast<pid_t>(process), &status, 0) != static_cast<pid_t>(process)) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace prn::demo
