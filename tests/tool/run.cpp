#include "tool/run.h"

#include "support/support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace prn::test::tool {

std::string tool_path() {
  const auto self = std::filesystem::path(process::self_path()).parent_path();
  // Resolved against this executable's directory, so the suite may be started from another working
  // directory. lexically_normal() folds ".." by text alone, without looking at the disk.
  return (self / PRN_TOOL_RELATIVE).lexically_normal().string();
}

namespace {
// One directory per run of the suite (process ids come round again under
// Wine), removed when the suite ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    path = std::filesystem::temp_directory_path() /
           ("prnt-tool-" + std::to_string(process::self_id()) + "-" + std::to_string(ticks));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, and a throw from a destructor
    // would end the program.
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string scratch(const std::string& name) {
  // Made at the first call and destroyed at program exit. The counter keeps equal names apart:
  // asking for "out.txt" twice gives "1-out.txt" and "2-out.txt".
  static ScratchDir dir;
  static int counter = 0;
  return (dir.path / (std::to_string(++counter) + "-" + name)).string();
}

std::string read_text(const std::string& path) {
  // A file that does not open reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
constexpr int kStartAttempts = 3;

// Windows writes text with CRLF line ends; the checks read LF.
std::string lf_lines(std::string text) {
  // A CR goes only when an LF follows it: "a\r\nb\rc" becomes "a\nb\rc".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}
}  // namespace

std::string Running::out() const { return lf_lines(read_text(out_path)); }
std::string Running::err() const { return lf_lines(read_text(err_path)); }

Output Running::wait(std::chrono::milliseconds timeout) {
  Output o;
  const bool started = child.valid();
  std::optional<int> code;
  if (started) {
    code = child.wait(timeout);
    child.kill();
  }
  o.code = code.value_or(-1);
  o.out = out();
  o.err = err();
  // A code of -1 alone would not tell a tool that never ran from one that
  // hung: the failing check's message (which shows err) says which.
  if (!started) o.err += "[the tool could not be started, " + std::to_string(kStartAttempts) + " tries]\n";
  else if (!code)
    o.err += "[the tool was still running after " + std::to_string(timeout.count()) + " ms and was killed]\n";
  return o;
}


Running start(const std::vector<std::string>& args, const std::string& input) {
  Running r;
  r.out_path = scratch("out.txt");
  r.err_path = scratch("err.txt");
  const std::string in_path = scratch("in.txt");
  // The input must be complete on disk before the child opens it; write_bytes() closes the file on
  // return.
  write_bytes(in_path, std::vector<uint8_t>(input.begin(), input.end()));
  std::vector<std::string> argv{tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  r.child = spawn(argv, in_path, r.out_path, r.err_path);
  return r;
}

process::Child spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                     const std::string& err) {
  process::Options options;
  options.stdin_path = in;
  options.stdout_path = out;
  options.stderr_path = err;
  // Under Wine with the other suites running, a process start now and then
  // fails outright (seen as "could not be started" in 2 of 16 copies of this
  // suite run at once); the program has not run then, so it is started again.
  process::Child child;
  for (int attempt = 1; attempt <= kStartAttempts && !child.valid(); attempt++) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child = process::Child::start(argv, options);
  }
  return child;
}

Output run(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout) {
  return start(args, input).wait(timeout);
}

}  // namespace prn::test::tool
