// What the tool writes goes only where it should: a link or a device under
// a target's name is refused, never replaced by a file; output that cannot
// be written is a failure.
#include "support/support.h"
#include "tool/run.h"

#include <sys/stat.h>
#include <unistd.h>

namespace prn::test::tool {
namespace {

using ::testing::HasSubstr;

TEST(ToolFiles, OnlyARegularFileIsEverReplaced) {
  const std::string record = scratch("record.dm"), victim = scratch("victim.txt"), link = scratch("link.bin");
  ASSERT_EQ(run({"devmode", "new", record}).code, 0);
  write_bytes(victim, {'m', 'i', 'n', 'e'});
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string record_link = scratch("record-link.dm");
  ASSERT_EQ(symlink(record.c_str(), record_link.c_str()), 0);
  // A named pipe of our own stands for every special file (a device such as
  // /dev/null is refused the same way), so that a tool that still replaced
  // it would spoil nothing outside the scratch directory.
  const std::string fifo = scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string target, says;
  } cases[] = {
      {{"send", U8(unique_pipe_name("nobody")), "--kind", "7", "--save-reply", link}, link, "a symbolic link"},
      {{"send", U8(unique_pipe_name("nobody")), "--kind", "7", "--save-reply", fifo}, fifo, "a named pipe"},
      {{"devmode", "new", fifo, "--force"}, fifo, "a named pipe"},
      {{"devmode", "set", record_link, "ValueA1", "3"}, record_link, "a symbolic link"},
  };
  for (const Case& c : cases) {
    struct stat before {};
    ASSERT_EQ(lstat(c.target.c_str(), &before), 0);
    Output o = run(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0] << " " << c.target << ": " << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.says)) << c.target;
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("no relay listens"))) << "checked before the request";
    struct stat after {};
    ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.target << " is what it was";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.target << " is what it was";
  }
  EXPECT_EQ(read_text(victim), "mine");
  // devmode new without --force says --force would help only where it would.
  EXPECT_THAT(run({"devmode", "new", record}).err, HasSubstr("--force"));
  EXPECT_THAT(run({"devmode", "new", fifo}).err, ::testing::Not(HasSubstr("--force")));
}

// The output of a command that worked, sent to a full disk: a write error,
// exit code 1.
TEST(ToolFiles, OutputThatCannotBeWrittenIsAFailure) {
  const std::string record = scratch("full.dm");
  ASSERT_EQ(run({"devmode", "new", record}).code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"devmode", "show", record}, {"devmode", "new", "-"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string err = scratch("err.txt");
    process::Child c = spawn(argv, "/dev/null", "/dev/full", err);
    ASSERT_TRUE(c.valid());
    EXPECT_EQ(c.wait(std::chrono::seconds(60)), 1) << args[0];
    EXPECT_THAT(read_text(err), HasSubstr("prnrelay: write error: ")) << args[0];
  }
}

}  // namespace
}  // namespace prn::test::tool
