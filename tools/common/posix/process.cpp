/*
 * Starts, awaits and ends child processes on POSIX, and reads this process's own figures from the
 * system. Child::start() prepares arguments, environment and file redirections, then keeps the
 * process id as the handle. wait() reaps the child and clears the handle, which makes later calls
 * to wait() or kill() do nothing.
 */
#include "tools/common/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace prn::process {
namespace {

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The parent's environment with the given variables set, for the child
// alone: setenv would race with every other thread's getenv.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    bool replaced = false;
    // The '=' right after the name must match too, or setting PATH would also drop a variable
    // called PATH_EXTRA.
    for (const auto& [name, value] : options.environment)
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
    if (!replaced) out.emplace_back(*e);
  }
  for (const auto& [name, value] : options.environment) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the given strings, which must outlive them unchanged. The closing null
// marks the end of the list for posix_spawn().
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The file's path names a new binary after a rebuild, or nothing ("...
// (deleted)") once the old one is unlinked; the link names the very file
// this process runs.
std::string self_program() { return "/proc/self/exe"; }

std::string self_path() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink() cuts a long path without an error and adds no null. A result that fills the
    // buffer may be cut, so it is read again with twice the room.
    if (static_cast<size_t>(n) < path.size()) return path.substr(0, static_cast<size_t>(n));
    path.resize(path.size() * 2);
  }
}

int self_id() { return static_cast<int>(::getpid()); }

Child Child::start(const std::vector<std::string>& argv, const Options& options) {
  Child child;
  if (argv.empty()) return child;
  std::vector<std::string> args(argv);
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<std::string> env;
  std::vector<char*> env_pointers;
  // With no variables to set, env_pointers stays empty and the child gets environ as it is.
  if (!options.environment.empty()) {
    env = child_environment(options);
    env_pointers = pointers(env);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Goes false when an action cannot be recorded; the spawn is then skipped and the Child returned
  // is not valid.
  bool prepared = true;
  if (!options.stdin_path.empty())
    prepared &= posix_spawn_file_actions_addopen(&files, 0, options.stdin_path.c_str(), O_RDONLY, 0) == 0;
  // The mode 0600 used with these flags lets only the owner read and write a newly created file.
  const int output = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  if (!options.stdout_path.empty())
    prepared &= posix_spawn_file_actions_addopen(&files, 1, options.stdout_path.c_str(), output, 0600) == 0;
  if (!options.stderr_path.empty())
    prepared &= posix_spawn_file_actions_addopen(&files, 2, options.stderr_path.c_str(), output, 0600) == 0;
  pid_t pid = 0;
  // A failed exec, or a file that would not open, is reported here, not as
  // the child's exit code.
  if (prepared &&
      posix_spawn(&pid, args[0].c_str(), &files, nullptr, arg_pointers.data(),
                  env_pointers.empty() ? environ : env_pointers.data()) == 0)
    child.handle_ = pid;
  posix_spawn_file_actions_destroy(&files);
  return child;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (!handle_) return std::nullopt;
  const auto pid = static_cast<pid_t>(handle_);
  const bool blocking = timeout == forever;
  // Adding the largest duration to the present time would overflow, so waiting forever gets a
  // fixed end instead.
  const auto end = blocking ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs. The time is checked after it, so a
    // time-out of zero still looks once.
    const pid_t r = ::waitpid(pid, &status, blocking ? 0 : WNOHANG);
    if (r == pid) {
      // Once reaped, the id may be given to another process, so it must not stay here for kill()
      // to signal.
      handle_ = 0;
      return exit_code(status);
    }
    // An interrupted call falls through both checks below and is tried again at once.
    if (r < 0 && errno != EINTR) {
      // Reaped elsewhere: it has ended, with a code no one can now tell.
      handle_ = 0;
      return -1;
    }
    if (r == 0 && std::chrono::steady_clock::now() >= end) return std::nullopt;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Child::kill() {
  if (!handle_) return;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  // The killed child stays a zombie until it is reaped; this also clears the handle.
  wait();
}

int thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  // The directory has one entry per thread, besides "." and "..", which are skipped.
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

long long resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = -1;
  // The second number counts pages, not bytes: 1000 pages of 4096 bytes make 4096000.
  const bool read = std::fscanf(f, "%lld %lld", &size, &resident) == 2;
  std::fclose(f);
  const size_t page = page_size();
  return read && page ? resident * static_cast<long long>(page) : -1;
}

uint64_t cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

size_t page_size() {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace prn::process
