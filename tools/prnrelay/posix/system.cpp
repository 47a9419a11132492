// The tool's services on the native leg.
#include "registry_problem.h"
#include "tool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <termios.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace prn::tool {

// Our Win32 layer sets Win32 error codes; these are the ones its calls give,
// in the words Windows uses for them.
std::string error_text(DWORD error) {
  struct Entry {
    DWORD code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {14, "Not enough memory resources are available to complete this operation."},
      {87, "The parameter is incorrect."},
      {120, "This function is not supported on this system."},
      {109, "The pipe has been ended."},
      {121, "The semaphore timeout period has expired."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {157, "The segment is already discarded and cannot be locked."},
      {161, "The specified path is invalid."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {535, "There is a process on other end of the pipe."},
      {536, "Waiting for a process to open the other end of the pipe."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1400, "Invalid window handle."},
      {1460, "This operation returned because the timeout period expired."},
      {1816, "Not enough quota is available to process this command."},
  };
  for (const Entry& e : kTexts)
    if (e.code == error) return e.text;
  return "Unknown error.";
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {
void (*g_stop)(int) = nullptr;
}

void on_interrupt(void (*stop)(int)) {
  g_stop = stop;
  // Every thread started from here on inherits the blocked signals, so only
  // the watcher below takes them, outside any signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) == 0 && g_stop) g_stop(128 + signal);
  }).detach();
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

int process_id() { return static_cast<int>(::getpid()); }

StoreTrouble store_trouble() {
  const posix::RegistryStoreState state = posix::registry_store_state();
  StoreTrouble t;
  t.unusable = !state.usable;
  t.read_only = state.read_only;
  t.failed = state.error != ERROR_SUCCESS;
  const std::string why = t.read_only && !t.unusable ? "can only be read (we may not write it); changes are refused"
                                                     : state.reason;
  t.line = "registry store " + state.path + ": " + why;
  return t;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void binary_stdin() {}

bool read_hidden_line(const std::string& prompt, std::string& out) {
  // Echo goes off before the prompt shows, so nothing typed after it is seen.
  termios saved{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  out.clear();
  bool got = false;
  for (char c; ::read(STDIN_FILENO, &c, 1) == 1;) {
    got = true;
    if (c == '\n') break;
    out += c;
  }
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!quiet) std::fputc('\n', stderr);
  return got;
}

void binary_stdout() {}

namespace {
const char* kind_of_file(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}
}  // namespace

std::string file_problem(const std::string& path, Replace replace) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const bool file = S_ISREG(st.st_mode), link = S_ISLNK(st.st_mode);
    if (replace == Replace::nothing && (file || link)) return "will not replace " + path + ": it exists";
    if (file || (link && replace == Replace::file_or_link)) return {};
    return "will not replace " + path + ": it is " + kind_of_file(st.st_mode) + ", not a regular file";
  }
  if (errno != ENOENT) return "cannot write " + path + ": " + std::strerror(errno);
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "cannot write " + path + ": the directory " + directory + " does not exist";
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return "cannot write " + path + ": " + std::strerror(errno) + " (directory " + directory + ")";
  return {};
}

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error,
                           Replace how) {
  const bool replace = how != Replace::nothing;
  // A name nobody can guess, created exclusively beside the target: a link
  // or file planted there by someone else is never opened.
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // The mode the file would have had: the old file's, else the usual one.
  struct stat old {};
  mode_t mode = 0;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t at = 0; ok && at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  const char* what = "cannot write ";
  if (ok) {
    // Without replace, link() puts the file in place only if the name is
    // free (a dangling link counts as taken).
    ok = replace ? ::rename(temporary.c_str(), path.c_str()) == 0 : ::link(temporary.c_str(), path.c_str()) == 0;
    if (!ok && !replace && errno == EEXIST) what = "will not replace ";
  }
  const int saved = errno;
  if (!ok || !replace) ::unlink(temporary.c_str());
  if (!ok) {
    error = what + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

std::string where_things_live() {
  return "Where things live:\n"
         "  settings   PRNRELAY_REGISTRY, else $XDG_DATA_HOME/prnrelay/registry.db,\n"
         "             else ~/.local/share/prnrelay/registry.db\n"
         "  pipes      PRNRELAY_RUNTIME_DIR, else $XDG_RUNTIME_DIR/prnrelay,\n"
         "             else $TMPDIR/prnrelay-<uid>; a relay and its senders must share it\n";
}

}  // namespace prn::tool
