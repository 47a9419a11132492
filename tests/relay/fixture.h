// The relay tests' base: both sides of a relay (support/harness/) and a
// check that every test leaves nothing open.
#pragma once

#include "support/harness/app_window.h"
#include "support/harness/driver.h"
#include "support/support.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace prn::test {

constexpr UINT kRelayMessage = AppWindow::kMessage;
using protocol::kRecordSize;

// True once a thread of this process sleeps in WaitNamedPipeW on the pipe,
// that is, has found it busy (per leg: only our own layer can tell).
bool a_client_waits(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The most threads seen asleep in WaitNamedPipeW on the pipe at once,
// looking for the given time; -1 where the system does not tell (the
// Windows leg, which only lets the time pass).
int most_clients_waiting(const wstring& pipe_name, std::chrono::milliseconds over);

// ---- The shipped library, loaded as an application loads it -------------------
using WaitFn = int (*)(const WCHAR*, HWND, UINT);
using EndFn = int (*)(const WCHAR*);
using PriorityFn = int (*)(int);

// A copy of the shipped library under a name of its own, so that unloading
// it unloads it: no other test holds it loaded (per leg: relay/<leg>/).
class RelayCopy {
 public:
  RelayCopy();
  ~RelayCopy();
  RelayCopy(const RelayCopy&) = delete;
  RelayCopy& operator=(const RelayCopy&) = delete;
  bool loaded() const { return wait != nullptr; }
  // The application lets go of the library (FreeLibrary, dlclose).
  void unload();
  // Whether the library is still mapped into the process.
  bool mapped() const;

  WaitFn wait = nullptr;
  EndFn end = nullptr;
  PriorityFn priority = nullptr;

 private:
  void* module_ = nullptr;
  std::string path_;
};

// ---- The test base: every test must leave nothing open ------------------------
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the relay on a fresh pipe name for the fixture's window.
  void start();
  void stop();
  // The resources the test started with are all back, but for the reply
  // buffers of late requests that the test expects the relay to keep.
  void expect_nothing_left();
  void expect_kept_replies(long n) { kept_expected_ = n; }
  // As above, and global blocks the relay leaves to the application because
  // it cannot know whether the window received them.
  void expect_kept(long replies, long blocks) {
    kept_expected_ = replies;
    kept_blocks_ = blocks;
  }

  OpenResources before_{};
  long kept_before_ = 0;
  long kept_expected_ = 0;
  long kept_blocks_ = 0;
  wstring pipe_;
  std::unique_ptr<AppWindow> window_;
  bool running_ = false;
};

}  // namespace prn::test
