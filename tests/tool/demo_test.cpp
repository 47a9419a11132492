/*
 * Runs the demo command to its end, allowing two minutes, and expects success and its closing
 * line.
 */
#include "support/support.h"
#include "tool/run.h"

namespace prn::test::tool {
namespace {

TEST(ToolDemo, RunsTheWholeDemonstration) {
  Output o = run({"demo"}, "", std::chrono::seconds(120));
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, ::testing::HasSubstr("every kind delivered; done"));
}

}  // namespace
}  // namespace prn::test::tool
