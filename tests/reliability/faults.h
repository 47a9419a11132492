// The fault-injection harness: run an operation once to count the platform
// calls it makes, then once more for every call site with exactly that call
// failing, and check each outcome.
#pragma once

#include "support/support.h"

#include <cstdio>
#include <functional>
#include <string>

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
  long sites = 0;  // call sites failed, one run each
};

// prepare() puts the state back before each run; run() is the operation;
// check(faulted) judges the outcome, knowing whether the armed call came.
// Returns the call sites failed.
inline long sweep(const std::string& what, const std::function<void()>& prepare, const std::function<void()>& run,
                  const std::function<void(bool faulted)>& check, const ErrorFor& error_for = row_error) {
  SCOPED_TRACE(what);
  prepare();
  os::seam::count_calls();
  run();
  long counts[static_cast<int>(os::Call::count_)];
  for (int c = 0; c < static_cast<int>(os::Call::count_); c++) counts[c] = os::seam::calls_seen(static_cast<os::Call>(c));
  os::seam::disarm();
  {
    SCOPED_TRACE("without a fault");
    check(false);
  }
  long sites = 0;
  for (int c = 0; c < static_cast<int>(os::Call::count_); c++) {
    auto call = static_cast<os::Call>(c);
    if (releases(call)) continue;
    for (long k = 1; k <= counts[c]; k++) {
      SCOPED_TRACE(std::string(os::seam::call_name(call)) + " #" + std::to_string(k) + " fails");
      prepare();
      os::seam::arm(k, error_for(call), call);
      run();
      bool faulted = os::seam::fired();
      os::seam::disarm();
      check(faulted);
      sites++;
      if (::testing::Test::HasFatalFailure()) return sites;
    }
  }
  return sites;
}

inline void report(const char* suite, const Tally& t) {
  std::printf("[ faults   ] %s: %ld call sites failed one at a time over %ld operations\n", suite, t.sites,
              t.operations);
  std::fflush(stdout);
}

}  // namespace prn::test::faults
