// The fault-injection harness: run an operation once to count the platform
// calls it makes, then once more for every call site with exactly that call
// failing, and check each outcome.
#pragma once

#include "support/support.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace prn::test::faults {

// Calls that give back what the caller holds. On a valid handle they do not
// fail, and failing them in the seam would leak by construction, so they are
// counted but never aimed at.
inline bool releases(os::Call c) {
  return c == os::Call::CloseHandle || c == os::Call::RegCloseKey || c == os::Call::GlobalFree ||
         c == os::Call::HeapFree;
}

// The error each call fails with: the row's own (calls.def), except where a
// call has a more telling one for the case at hand.
using ErrorFor = std::function<DWORD(os::Call)>;
inline DWORD row_error(os::Call) { return 0; }

struct Tally {
  long operations = 0;
  long sites = 0;  // call sites failed
  long runs = 0;   // runs: one per site and error (0: one per site)
};

// The Win32 seam (calls.def) as a sweep sees it: every call but those that
// give back what the caller holds, each failed with one error.
struct Win32Calls {
  ErrorFor error_for = row_error;
  static constexpr int kCalls = static_cast<int>(os::Call::count_);
  void count_calls() const { os::seam::count_calls(); }
  long calls_seen(int c) const { return os::seam::calls_seen(static_cast<os::Call>(c)); }
  std::vector<long> errors(int c) const {
    auto call = static_cast<os::Call>(c);
    if (releases(call)) return {};
    return {static_cast<long>(error_for(call))};
  }
  void arm(long k, long error, int c) const { os::seam::arm(k, static_cast<DWORD>(error), static_cast<os::Call>(c)); }
  bool fired() const { return os::seam::fired(); }
  void disarm() const { os::seam::disarm(); }
  std::string name(int c, long) const { return os::seam::call_name(static_cast<os::Call>(c)); }
  long resources() const { return 0; }  // nothing beyond OpenResources
  // Faults land in the code under test only (the harness calls the system
  // directly), never in a test's own client.
  static constexpr bool kFaultsInClients = false;
};

// prepare() puts the state back before each run; run() is the operation;
// check(faulted) judges the outcome, knowing whether the armed call came.
// Each call site of the seam's calls is failed once with each of its errors.
// Returns the runs; `sites` (when given) adds the call sites failed.
template <typename Seam>
long sweep_calls(const std::string& what, const std::function<void()>& prepare, const std::function<void()>& run,
                 const std::function<void(bool faulted)>& check, const Seam& seam, long* sites = nullptr) {
  SCOPED_TRACE(what);
  prepare();
  seam.count_calls();
  run();
  std::vector<long> counts(Seam::kCalls);
  for (int c = 0; c < Seam::kCalls; c++) counts[c] = seam.calls_seen(c);
  seam.disarm();
  {
    SCOPED_TRACE("without a fault");
    check(false);
  }
  long runs = 0;
  for (int c = 0; c < Seam::kCalls; c++) {
    const std::vector<long> errors = seam.errors(c);
    if (sites && !errors.empty()) *sites += counts[c];
    for (long error : errors) {
      for (long k = 1; k <= counts[c]; k++) {
        SCOPED_TRACE(seam.name(c, error) + " #" + std::to_string(k) + " fails");
        prepare();
        seam.arm(k, error, c);
        run();
        bool faulted = seam.fired();
        seam.disarm();
        check(faulted);
        runs++;
        if (::testing::Test::HasFatalFailure()) return runs;
      }
    }
  }
  return runs;
}

// The Win32 sweep: returns the call sites failed.
inline long sweep(const std::string& what, const std::function<void()>& prepare, const std::function<void()>& run,
                  const std::function<void(bool faulted)>& check, const ErrorFor& error_for = row_error) {
  return sweep_calls(what, prepare, run, check, Win32Calls{error_for});
}

inline void report(const char* suite, const Tally& t) {
  if (t.runs > t.sites)
    std::printf("[ faults   ] %s: %ld call sites failed one at a time, %ld runs with each of their errors, "
                "over %ld operations\n", suite, t.sites, t.runs, t.operations);
  else
    std::printf("[ faults   ] %s: %ld call sites failed one at a time over %ld operations\n", suite, t.sites,
                t.operations);
  std::fflush(stdout);
}

}  // namespace prn::test::faults
