// The gtest main of every suite: peers, per-test isolation and a watchdog.
// Kept apart from support.cpp so that a program with a main of its own can
// link the support library too.
#include "support/support.h"

#include <cstdio>
#include <cstring>

namespace prn::test {
namespace {

// Every test gets a namespace of its own and a watchdog that turns a hang
// into a failure with a name instead of a ctest time-out.
class Isolation : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    sys::begin_isolation(name);
    watchdog_.start(name);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    watchdog_.finish();
    sys::end_isolation();
  }

 private:
  Watchdog watchdog_{240};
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
