// The tool's services on the native leg.
#include "registry_problem.h"
#include "tool.h"

#include <csignal>
#include <cstdio>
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

namespace {
void (*g_stop)() = nullptr;
}

void on_interrupt(void (*stop)()) {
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
    if (sigwait(&set, &signal) == 0 && g_stop) g_stop();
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

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error) {
  const std::string temporary = path + ".tmp-" + std::to_string(process_id());
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    error = "cannot create " + path;
    return false;
  }
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace prn::tool
