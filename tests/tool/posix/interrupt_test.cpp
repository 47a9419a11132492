// Ctrl-C or a termination request stops a listener cleanly: it sends the
// stop request itself, and exits with the code the shell gives a process
// ended by that signal.
#include "support/support.h"
#include "tool/run.h"

#include <csignal>

namespace prn::test::tool {
namespace {

TEST(ToolRelay, InterruptStopsTheListenerAndItsPipe) {
  struct Case {
    int signal, code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case& c : cases) {
    const std::string pipe = U8(unique_pipe_name("int"));
    Running listener = start({"listen", pipe});
    ASSERT_TRUE(eventually([&] { return listener.err().find("listening on") != std::string::npos; }));
    ASSERT_EQ(run({"send", pipe, "--kind", "2", "--payload", "before"}).code, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(listener.child.native()), c.signal), 0);
    Output o = listener.wait();
    EXPECT_EQ(o.code, c.code) << "signal " << c.signal << "; " << o.err;
    EXPECT_THAT(o.out, ::testing::HasSubstr("kind 2 posted"));
    EXPECT_THAT(o.err, ::testing::HasSubstr("relay stopped after 1 deliveries"));
    EXPECT_EQ(run({"stop", pipe}).code, 1) << "the pipe went with the relay";
  }
}

}  // namespace
}  // namespace prn::test::tool
