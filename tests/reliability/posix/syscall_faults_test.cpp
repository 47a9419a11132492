// The sweeps of the relay and of the settings layer once more, now failing
// the POSIX layer's own system calls (platform/posix/syscalls.def) one call
// site at a time with each error the call really gives: no crash, no handle,
// block, key or descriptor left over, no record lost that was reported
// delivered, no value reported stored that was not. A fault lands wherever
// the call is made, in the test's window and client too: they run on the
// same layer.
#include "reliability/relay_faults.h"
#include "reliability/settings_faults.h"
#include "sys.h"

#include <algorithm>
#include <cstdlib>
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

// One operation of each kind: the kinds share their code paths below the
// operation table, and a run per call site and error of every operation
// would take minutes under the sanitizers.
bool first_of_its_kind(const SettingOperation& op) {
  for (const SettingOperation* earlier = kSettingOperations; earlier != &op; earlier++)
    if (earlier->kind == op.kind) return false;
  return true;
}

class SettingsSyscallFaults : public SettingsFaults {};

TEST_F(SettingsSyscallFaults, EveryKindOfOperationKeepsItsPromisesWhenAnyCallFails) {
  sweep_operations(PosixCalls{}, "settings (POSIX calls)", first_of_its_kind);
}

TEST_F(SettingsSyscallFaults, DeletingASaveAsSetIsWholeOrNotAtAll) {
  sweep_save_as_deletion(PosixCalls{}, "settings, Save-As set deletion (POSIX calls)");
}


// The call that opens the store (the first of a process, or the first after
// the store moved): each run has a store of its own in a directory not made
// yet, so that the opening too (the directory, the file, the database and
// its tables) fails call by call. A getter finds nothing; a setter that said
// 1 has stored its value, one that said 0 nothing; either way the next call
// opens the store and works, and no descriptor is left.
TEST_F(SettingsSyscallFaults, TheCallThatOpensTheStoreKeepsItsPromisesWhenAnyCallFails) {
  const std::string kept = std::getenv("PRNRELAY_REGISTRY");
  const std::string base = kept.substr(0, kept.find_last_of('/'));
  int stores = 0;
  auto fresh_store = [&] {
    const std::string path = base + "/opening-" + std::to_string(++stores) + "/registry.db";
    ::setenv("PRNRELAY_REGISTRY", path.c_str(), 1);
  };
  DriverDevMode empty{};
  devmode::init_record(&empty);
  devmode::set_device_name(&empty, unique_name("empty").c_str());
  faults::Tally tally;
  const OpenResources base_resources = OpenResources::now();
  long settled = open_descriptors();
  for (uint32_t i = 0; i < kSettingOperationCount; i++) {
    const SettingOperation& op = kSettingOperations[i];
    if (!first_of_its_kind(op) || (op.kind != SettingKind::text && op.kind != SettingKind::dword)) continue;
    const std::string name = std::string(op.group) + "/" + op.name;
    if (op.kind == SettingKind::dword) pick_numbers(op, record());
    const Answer missing = read_back(op, &empty);
    ASSERT_EQ(1, store(op, record(), 1)) << name;
    const Answer second = read_back(op, record());
    ASSERT_EQ(1, store(op, record(), 0)) << name;
    const Answer first = read_back(op, record());
    // After every run, faulted or not: the store opens and keeps a value.
    auto then_it_works = [&](bool faulted) {
      EXPECT_EQ(OpenResources::now(), base_resources);
      if (!faulted) settled = std::max(settled, open_descriptors());
      EXPECT_LE(open_descriptors(), settled);
      EXPECT_EQ(1, store(op, record(), 0)) << "the next call opens the store";
      EXPECT_EQ(read_back(op, record()), first);
    };
    Answer got;
    tally.runs += faults::sweep_calls(
        name + " getter, opening the store", fresh_store, [&] { got = read_back(op, record()); },
        [&](bool faulted) {
          EXPECT_EQ(got, missing);
          then_it_works(faulted);
        },
        PosixCalls{}, &tally.sites);
    int result = -1;
    tally.runs += faults::sweep_calls(
        name + " setter, opening the store", fresh_store, [&] { result = store(op, record(), 1); },
        [&](bool faulted) {
          if (result == 1) {
            EXPECT_EQ(read_back(op, record()), second) << "said 1: the new value is stored";
          } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(faulted);
            EXPECT_EQ(read_back(op, record()), missing) << "said 0: nothing is stored";
          }
          then_it_works(faulted);
        },
        PosixCalls{}, &tally.sites);
    tally.operations += 2;
    if (HasFatalFailure()) break;
  }
  ::setenv("PRNRELAY_REGISTRY", kept.c_str(), 1);
  faults::report("settings, opening the store (POSIX calls)", tally);
  EXPECT_EQ(tally.operations, 4);
  EXPECT_GT(tally.sites, tally.operations);
}

}  // namespace
}  // namespace prn::test
