// What every suite shares: wide strings, isolation, peers and time-outs.
#pragma once

#include "platform.h"
#include "tools/common/peer.h"
#include "tools/common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prn::test {

using wstring = std::basic_string<WCHAR>;

// UTF-8 text as UTF-16 and back (tools/common/utf.h: bad input becomes U+FFFD).
wstring W(const std::string& utf8);
std::string U8(const WCHAR* text);
inline std::string U8(const wstring& text) { return U8(text.c_str()); }

// A pipe name that no other test, process or run uses:
// "\\.\pipe\prnt-<pid>-<n>-<tag>". On the native leg each test also has its
// own pipe directory; on Wine the name is what keeps tests apart.
wstring unique_pipe_name(const std::string& tag = "p");
// The same for printer names (settings keys) and event names.
wstring unique_name(const std::string& prefix);

// Polls until the condition holds or the time-out passes; returns the
// condition's last value. Only for waiting on another thread or process,
// never for judging speed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A count that threads bring down to zero, with waits that end at a
// time-out. Tests use this rather than std::latch, std::barrier,
// std::counting_semaphore or atomic waits: the Windows leg's C++ runtime
// (libstdc++ 12 on winpthreads) wakes those waiters without taking the lock
// they check under, so a waiter that has just seen the old value can miss
// its wake-up and sleep for ever.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void count_down();
  // True once the count is zero; false when the time-out passed first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

// Turns a hang into an exit with a name: once start(name) was called, a
// finish() that does not come within the given seconds prints
// "*** <name> hung ..." and ends the process with exit code 3.
class Watchdog {
 public:
  explicit Watchdog(int seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void start(const std::string& name);
  void finish();

 private:
  void watch();
  const int seconds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---- Peer processes ----------------------------------------------------------
// A suite runs itself again as one of its peers (PRN_PEER, tools/common/peer.h)
// to act as the other side of a cross-process case.

// A peer or this executable run again; ending the owner ends the process.
class Process {
 public:
  Process() = default;

  static Process start_peer(const std::string& peer, const std::vector<std::string>& args = {});
  // This executable again, with exactly these arguments.
  static Process start_self(const std::vector<std::string>& args);
  // Exit code, or -1 when the time-out passed (the process is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill() { child_.kill(); }
  bool valid() const { return child_.valid(); }
  intptr_t native() const { return child_.native(); }

 private:
  process::Child child_;
};

// Runs a peer to its end.
int run_peer(const std::string& peer, const std::vector<std::string>& args = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Converts a wide string to and from a peer command-line argument.
std::string arg(const wstring& text);
wstring warg(const char* text);

// ---- Resource accounting ------------------------------------------------------
// Snapshot of what the seam counts as open; tests compare before and after.
struct OpenResources {
  long handles, global_blocks, heap_blocks, keys;
  static OpenResources now();
  bool operator==(const OpenResources&) const = default;
};
void PrintTo(const OpenResources& r, std::ostream* os);

// ---- Leg-specific services (tests/support/<leg>/system.cpp) -------------------
namespace sys {
// Gives the current test a namespace of its own (pipe and event directory and
// registry store on the native leg); peers started from the test inherit it.
void begin_isolation(const std::string& test_name);
void end_isolation();
}  // namespace sys

}  // namespace prn::test
