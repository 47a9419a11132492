// Child processes, and this process's own figures: the one launcher of the
// demo, the tests and the benchmarks (tools/common/<leg>/process.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prn::process {

std::string self_path();  // this executable, UTF-8
// The path that starts this very executable again, also once a rebuild has
// replaced its file while it runs.
std::string self_program();
int self_id();

// How a child starts. A stream with a path reads from, or is written to,
// that file (output replaces the file's contents; on POSIX a link there is
// refused, not followed); one without is this process's own. The variables are set in the child's environment
// alone: this process's environment is not touched, so other threads may
// read it meanwhile.
struct Options {
  std::string stdin_path, stdout_path, stderr_path;
  std::vector<std::pair<std::string, std::string>> environment;
};

// A started process; ending the owner ends the process.
class Child {
 public:
  static constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

  Child() = default;
  Child(Child&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      kill();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  // argv[0] is the program's path. Invalid when it could not be started.
  static Child start(const std::vector<std::string>& argv, const Options& options = {});

  bool valid() const { return handle_ != 0; }
  // The exit code once the process has ended (a signal N counts as 128 + N),
  // after which the Child is released; nothing while it still runs at the
  // time-out, and it goes on running.
  std::optional<int> wait(std::chrono::milliseconds timeout = forever);
  // Ends the process and waits for it to be gone.
  void kill();
  // The process id on POSIX, the process handle on Windows.
  intptr_t native() const { return handle_; }

 private:
  intptr_t handle_ = 0;
};

// This process now; -1 where the system cannot tell.
int thread_count();
long long resident_bytes();
uint64_t cpu_ns();  // user and system time together
size_t page_size();  // 0 where unknown

}  // namespace prn::process
