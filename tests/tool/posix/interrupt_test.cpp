// Ctrl-C stops a listener cleanly: it sends the stop request itself.
#include "support/support.h"
#include "tool/run.h"

namespace prn::test::tool {
namespace {

TEST(ToolRelay, InterruptStopsTheListenerAndItsPipe) {
  const std::string pipe = U8(unique_pipe_name("int"));
  Running listener = start({"listen", pipe});
  // Sending earlier could find no pipe yet.
  ASSERT_TRUE(eventually([&] { return listener.err().find("listening on") != std::string::npos; }));
  // The single delivery that the closing message counts; send must finish before the interrupt.
  ASSERT_EQ(run({"send", pipe, "--kind", "2", "--payload", "before"}).code, 0);
  listener.interrupt();
  Output o = listener.wait();
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(o.code, 130) << "the shell's code for Ctrl-C; " << o.err;
  EXPECT_THAT(o.out, ::testing::HasSubstr("kind 2 posted"));
  EXPECT_THAT(o.err, ::testing::HasSubstr("relay stopped after 1 deliveries"));
  // A stop request fails once nobody listens, which shows the pipe is gone.
  EXPECT_EQ(run({"stop", pipe}).code, 1) << "the pipe went with the relay";
}

}  // namespace
}  // namespace prn::test::tool
