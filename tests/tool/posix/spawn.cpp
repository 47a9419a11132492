/*
 * Starts a child process with its standard streams opened from file paths, and interrupts one by
 * the process id that spawn returned, 0 meaning that no child was started.
 */
#include "tool/run.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace prn::test::tool::leg {

intptr_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
               const std::string& err) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawn takes pointers to mutable characters; these point into argv, which outlives the
  // call, and the null pushed last ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int r = posix_spawn(&child, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return r == 0 ? child : 0;
}

void interrupt(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGINT); }

}  // namespace prn::test::tool::leg
