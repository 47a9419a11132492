/*
 * Builds a private CUPS server in a scratch folder and drives it with the ordinary command-line
 * clients. start() lays out the folder, writes the configuration, launches cupsd and polls it
 * through run(); queues and jobs can follow once it has returned true. add_queue() and print() go
 * through run() as well, which points the client at the private socket and collects its output.
 * Paths are derived from root_, which the destructor removes after stopping the daemon.
 */
#include "scratch_cupsd.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace prn::test {
namespace {

namespace fs = std::filesystem;
using std::string;

constexpr char kCupsd[] = "/usr/sbin/cupsd";

// A file that cannot be opened gives an empty string, so logs may be asked for before cupsd has
// written them.
string read_all(const string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before cupsd
// is started on it.
void write_all(const string& path, const string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// The closing "--" ends setpriv's own options, so that the options of the command appended after
// it are left to that command.
std::vector<string> as_user(uid_t uid) {
  return {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid), "--clear-groups", "--"};
}

// The daemon goes first, as it still writes below root_: SIGTERM, up to 20 seconds to end, then a
// hard kill. root_ is empty when start() gave up before making the folder.
ScratchCupsd::~ScratchCupsd() {
  if (cupsd_.valid()) {
    ::kill(static_cast<pid_t>(cupsd_.native()), SIGTERM);
    if (!cupsd_.wait(std::chrono::seconds(20))) cupsd_.kill();
  }
  // With an error code remove_all reports a failure instead of throwing, which in a destructor
  // would end the program.
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

// The mode is set after the copy, so the umask has no say in it. It matters to CUPS, which runs a
// backend as root when the mode gives group and others no access, as with 0700, and as an
// unprivileged user with 0755.
void ScratchCupsd::install_backend(const string& backend_path, mode_t mode) const {
  fs::copy_file(backend_path, backend(), fs::copy_options::overwrite_existing);
  ::chmod(backend().c_str(), mode);
}

bool ScratchCupsd::start(const string& backend_path, mode_t backend_mode, string* why) {
  if (::geteuid() != 0) {
    *why = "cupsd runs a backend as root only when cupsd is root: run this as root";
    return false;
  }
  if (!fs::exists(kCupsd)) {
    *why = "cupsd is missing: install cups-daemon and cups-client (./run deps)";
    return false;
  }
  char pattern[] = "/tmp/prnrelay-cups-XXXXXX";
  if (!::mkdtemp(pattern)) {
    *why = "cannot make a scratch folder";
    return false;
  }
  // Set as soon as the folder exists, so the destructor also clears up after a start that fails
  // further down.
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);  // cupsd's helpers run as lp
  for (const char* d : {"etc", "bin/backend", "spool/tmp", "state", "cache", "log", "run/user", "tmp", "work"})
    fs::create_directories(root_ + "/" + d);
  ::chmod(tmp_root().c_str(), 01777);
  // The system's helpers (cups-exec above all), and our backend alone.
  for (const char* d : {"daemon", "filter", "notifier", "cgi-bin", "monitor", "driver"})
    fs::create_directory_symlink(string("/usr/lib/cups/") + d, root_ + "/bin/" + d);
  install_backend(backend_path, backend_mode);
  write_all(root_ + "/etc/cups-files.conf",
            "ServerRoot " + root_ + "/etc\nServerBin " + root_ + "/bin\nDataDir /usr/share/cups\n"
            "RequestRoot " + root_ + "/spool\nTempDir " + root_ + "/spool/tmp\nStateDir " + root_ + "/state\n"
            "CacheDir " + root_ + "/cache\nAccessLog " + root_ + "/log/access_log\nErrorLog " + root_ +
            "/log/error_log\nPageLog " + root_ + "/log/page_log\nPrintcap " + root_ + "/etc/printcap\n"
            "FileDevice No\nSandboxing Relaxed\nSystemGroup root\n"
            "SetEnv PRNRELAY_BACKEND_RUN_USER " + run_user_root() + "\n"
            "SetEnv PRNRELAY_BACKEND_TMPDIR " + tmp_root() + "\n");
  // Retries a second after a job found no application (cupsd looks every
  // ten seconds or so), without a limit the tests could reach.
  write_all(root_ + "/etc/cupsd.conf",
            "Listen " + socket() + "\nBrowsing Off\nLogLevel debug\nWebInterface No\nJobRetryInterval 1\n"
            "JobRetryLimit 1000\nMaxJobs 0\nPreserveJobFiles No\n<Location />\n  Order allow,deny\n"
            "  Allow all\n</Location>\n");
  // With -f cupsd stays in the foreground, so the child's pid is the daemon's own and the
  // destructor's SIGTERM reaches it.
  cupsd_ = process::Child::start({kCupsd, "-f", "-c", root_ + "/etc/cupsd.conf", "-s", root_ + "/etc/cups-files.conf"},
                                 {.stdout_path = root_ + "/log/cupsd.out", .stderr_path = root_ + "/log/cupsd.err"});
  if (!cupsd_.valid()) {
    *why = "cannot start " + string(kCupsd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Asks every 50 ms for up to 30 seconds. The wait of zero only looks whether cupsd has already
  // ended, so a rejected configuration is reported at once and not at the deadline.
  while (run({"/usr/bin/lpstat", "-r"}).out.find("is running") == string::npos) {
    if (cupsd_.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
      *why = "cupsd did not start:\n" + read_all(root_ + "/log/cupsd.err") + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Both output streams go to one numbered file, which is read and then removed. The code stays -1
// when the command has not ended within 120 seconds.
ScratchCupsd::Ran ScratchCupsd::run(std::vector<string> argv, uid_t uid) {
  if (uid != 0) {
    std::vector<string> prefix = as_user(uid);
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  const string out = work("command-" + std::to_string(commands_++));
  auto child = process::Child::start(
      argv, {.stdout_path = out, .stderr_path = out, .environment = {{"CUPS_SERVER", socket()}}});
  Ran r;
  if (auto code = child.wait(std::chrono::seconds(120))) r.code = *code;
  r.out = read_all(out);
  std::error_code ec;
  fs::remove(out, ec);
  return r;
}

// -E has to follow -p: there it enables the queue and lets it accept jobs, while before -p lpadmin
// takes it as a request for encryption.
bool ScratchCupsd::add_queue(const string& name, const string& uri, string* why) {
  const Ran r = run({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", uri});
  if (r.code != 0) *why = r.out;
  return r.code == 0;
}

// Takes the id from lp's answer: for queue "office", "request id is office-42 (1 file(s))" gives
// 42, as strtoul stops at the space. Searching with the queue's name keeps dashes inside that name
// from being taken for the separator.
uint32_t ScratchCupsd::print(const string& queue, const string& file, const string& title, uid_t uid,
                             const std::vector<string>& extra, string* out) {
  std::vector<string> argv = {"/usr/bin/lp", "-d", queue, "-t", title};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  const Ran r = run(argv, uid);
  // Filled before the checks below, so the caller has lp's words when the result is 0.
  if (out) *out = r.out;
  const string said = "request id is " + queue + "-";
  const size_t at = r.out.find(said);
  if (r.code != 0 || at == string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(r.out.c_str() + at + said.size(), nullptr, 10));
}

string ScratchCupsd::log(uint32_t job) const {
  const string all = read_all(root_ + "/log/error_log");
  if (!job) return all;
  // The closing bracket is part of the tag, so job 1 does not pick up the lines of job 12.
  const string tag = "[Job " + std::to_string(job) + "]";
  string out;
  std::istringstream in(all);
  for (string l; std::getline(in, l);)
    if (l.find(tag) != string::npos) out += l + "\n";
  return out;
}

}  // namespace prn::test
