// The relay's sweep once more, now failing the POSIX layer's own system
// calls (platform/posix/syscalls.def) one call site at a time with each error
// the call really gives: no crash, no handle, block, key or descriptor left
// over, no record lost that was reported delivered. A fault lands wherever
// the call is made, in the test's window and client too: they run on the
// same layer.
#include "reliability/relay_faults.h"
#include "sys.h"

#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace prn::test {
namespace {

namespace seam = prn::posix::sys::seam;
using seam::Syscall;

// Open descriptors of this process, but for the pages of pipe connections:
// the layer keeps those of connections a server never took, up to a bound,
// for as long as the server may still map them.
long open_descriptors() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char link[256] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (e->d_name[0] == '.' || (::readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                                  std::strncmp(link, "/memfd:prnrelay-pipe", 20) == 0))
        continue;
      n++;
    }
    ::closedir(d);
  }
  return n;
}

// The POSIX seam as a sweep sees it. The Win32 seam only counts meanwhile:
// the relay's harness watches its counts to see the listener come back.
struct PosixCalls {
  static constexpr int kCalls = static_cast<int>(Syscall::count_);
  void count_calls() const {
    os::seam::count_calls();
    seam::count_calls();
  }
  long calls_seen(int c) const { return seam::calls_seen(static_cast<Syscall>(c)); }
  std::vector<long> errors(int c) const {
    std::span<const int> e = seam::errors(static_cast<Syscall>(c));
    return {e.begin(), e.end()};
  }
  void arm(long k, long error, int c) const {
    os::seam::count_calls();
    seam::arm(k, static_cast<int>(error), static_cast<Syscall>(c));
  }
  bool fired() const { return seam::fired(); }
  void disarm() const { seam::disarm(); }
  std::string name(int c, long error) const {
    const char* call = seam::name(static_cast<Syscall>(c));
    const char* errno_name = std::strncmp(call, "sqlite3_", 8) ? strerrorname_np(static_cast<int>(error)) : nullptr;
    return std::string(call) + " with " + (errno_name ? errno_name : "SQLite code " + std::to_string(error));
  }
  long resources() const { return open_descriptors(); }
  static constexpr bool kFaultsInClients = true;
};

class RelaySyscallFaults : public RelayFaults {};

TEST_F(RelaySyscallFaults, EachRecordKindDeliversWhollyOrNotAtAllAndLeaksNothing) {
  sweep_records(PosixCalls{}, "relay records (POSIX calls)");
}

}  // namespace
}  // namespace prn::test
