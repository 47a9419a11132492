// A bulk transfer shows its progress on stderr when stderr is a terminal.
#include "support/support.h"
#include "tool/run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace prn::test::tool {
namespace {

TEST(ToolRelay, BigBulkTransferShowsProgressOnATerminal) {
  const std::string pipe = U8(unique_pipe_name("tty"));
  const std::string bulk = scratch("big.bin");
  // 9 << 20 is 9437184 bytes, exactly 9 MiB, which is why the finished bar reads "9.0/9.0 MiB".
  write_bytes(bulk, std::vector<uint8_t>(9u << 20, 0x5A));
  // With --count 1 the listener ends after this one delivery, so waiting for it below needs no
  // stop command.
  Running listener = start({"listen", pipe, "--count", "1"});
  ASSERT_TRUE(eventually([&] { return listener.err().find("listening on") != std::string::npos; }));

  // The test plays the terminal's user on the master side, and O_NOCTTY keeps it from becoming the
  // test's own controlling terminal. The other side can be opened only after grantpt and unlockpt.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string out = scratch("out.txt");
  process::Child sender =
      spawn({tool_path(), "send", pipe, "--kind", "8", "--bulk-file", bulk}, "/dev/null", out, terminal);
  ASSERT_TRUE(sender.valid());
  std::optional<int> sender_code;
  std::string shown;
  char buffer[4096];
  // The master must be drained while the sender runs: a terminal holds little unread output, and a
  // full one would block the sender. The loop ends at the full bar or at the sender's exit, and a
  // failed read just leads to another pass.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    }
    if (shown.find("9.0/9.0 MiB") != std::string::npos) break;
    if ((sender_code = sender.wait(std::chrono::milliseconds(0)))) break;
  }
  // Leaving the loop on the full bar means that the exit code has not been collected yet.
  if (!sender_code) sender_code = sender.wait(std::chrono::seconds(60));
  EXPECT_EQ(sender_code, 0);
  close(master);
  EXPECT_THAT(shown, ::testing::HasSubstr("9.0/9.0 MiB")) << shown;
  EXPECT_EQ(listener.wait().code, 0);

  // Not on a terminal: no bar in the file.
  Running quiet_listener = start({"listen", pipe, "--count", "1"});
  // The same pipe name can be used again because the first listener has already exited.
  ASSERT_TRUE(eventually([&] { return quiet_listener.err().find("listening on") != std::string::npos; }));
  Output quiet = run({"send", pipe, "--kind", "8", "--bulk-file", bulk});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet_listener.wait().code, 0);
}

}  // namespace
}  // namespace prn::test::tool

namespace prn::test::tool {
namespace {

// A password typed for "-" on a terminal is read with echo off, after a
// prompt: the terminal never shows it.
TEST(ToolSettings, PasswordTypedOnATerminalIsNotEchoed) {
  const std::string printer = U8(unique_name("tty"));
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string out = scratch("out.txt"), err = scratch("err.txt");
  // Only stdin is the terminal; output and prompt go to files, so what turns up on the master is
  // the terminal's echo.
  process::Child setter =
      spawn({tool_path(), "settings", "set", "--printer", printer, "SharePoint", "Password", "-"}, terminal, out, err);
  ASSERT_TRUE(setter.valid());
  // Typing has to wait for the prompt: characters that arrive while echo is still on would be
  // shown and fail the test.
  ASSERT_TRUE(eventually([&] { return read_text(err).find("(not shown): ") != std::string::npos; }))
      << read_text(err);
  const std::string secret = "c0rrect-h0rse";
  // The newline completes the line for the terminal, which otherwise would not hand it to the
  // reader; hence the one byte more than the password.
  ASSERT_EQ(write(master, (secret + "\n").data(), secret.size() + 1), static_cast<ssize_t>(secret.size() + 1));
  EXPECT_EQ(setter.wait(std::chrono::seconds(60)), 0) << read_text(err);
  std::string shown;
  char buffer[512];
  // Collects what the terminal sent until it has been quiet for 200 ms, or until a read fails or
  // returns nothing.
  for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(shown.find(secret), std::string::npos) << "the terminal echoed: " << shown;
  EXPECT_THAT(read_text(err), ::testing::HasSubstr("SharePoint Password (not shown): "));
  // The confirmation masks the value, so the get command with --show-passwords is what proves that
  // the typed text was stored without its newline.
  EXPECT_EQ(read_text(out), "SharePoint Password = \"********\"\n");
  Output o = run({"settings", "get", "--printer", printer, "SharePoint", "Password", "--show-passwords"});
  EXPECT_EQ(o.out, "SharePoint Password = \"" + secret + "\"\n");
}

}  // namespace
}  // namespace prn::test::tool
