// The gtest main of every suite: peers, per-test isolation and a watchdog.
// Kept apart from support.cpp so that a program with a main of its own can
// link the support library too.
#include "support/support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace prn::test {
// ---- main ----
namespace {

// Every test gets a namespace of its own and a watchdog that turns a hang
// into a failure with a name instead of a ctest time-out.
class Isolation : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    sys::begin_isolation(std::string(info.test_suite_name()) + "." + info.name());
    std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
    running_ = true;
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    sys::end_isolation();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  static constexpr int kHangSeconds = 240;
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (running_ && std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "\n*** %s hung for more than %d s; aborting\n", name_.c_str(), kHangSeconds);
        std::fflush(stderr);
        std::_Exit(3);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(500));
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread watchdog_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace
}  // namespace prn::test

int main(int argc, char** argv) {
  using namespace prn::test;
  if (argc >= 2 && std::strncmp(argv[1], "--prn-peer=", 11) == 0) {
    PeerFn peer = find_peer(argv[1] + 11);
    if (!peer) {
      std::fprintf(stderr, "no peer named %s\n", argv[1] + 11);
      return 125;
    }
    return peer(argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Isolation);
  return RUN_ALL_TESTS();
}
