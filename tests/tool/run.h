// Running the prnrelay tool as a user does, with its output caught in files.
#pragma once

#include "tools/common/process.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace prn::test::tool {

struct Output {
  // The exit code; -1 when the tool could not be started or was still
  // running at the time-out (err then ends with a line that says which).
  int code = -1;
  std::string out, err;
};

// A tool process started in the background (listen).
class Running {
 public:
  Running() = default;
  // Moving keeps the process; the owner's end kills one still running.

  // Output so far, while it runs.
  std::string out() const;
  std::string err() const;
  // Waits for the end; the process is killed at the time-out (code -1).
  Output wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  process::Child child;
  std::string out_path, err_path;
};

// The tool's path: the build tree's tools directory, found from this test's own.
std::string tool_path();
Running start(const std::vector<std::string>& args, const std::string& input = "");
Output run(const std::vector<std::string>& args, const std::string& input = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(90));

// A scratch directory for this process's files, and whole files in it.
std::string scratch(const std::string& name);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A program with its standard streams on these files (or a terminal); a
// start that fails before the program runs is tried again, three times in all.
process::Child spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                     const std::string& err);

}  // namespace prn::test::tool
