// The gtest main of every suite: peers, per-test isolation and a watchdog.
// Kept apart from support.cpp so that a program with a main of its own can
// link the support library too.
#include "support/support.h"

#include <optional>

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
  if (std::optional<int> code = prn::peer::run(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Isolation);
  return RUN_ALL_TESTS();
}
