// What only POSIX has: signals, and links planted where output should go.
#include "harness/leg.h"
#include "support/support.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace prn::test {
namespace {

PRN_PEER(raise_signal) {
  // The default action of SIGTERM ends the process here, so the return below is not reached.
  std::raise(SIGTERM);
  return 0;
}

TEST(LauncherPosix, ASignalEndsWithItsShellCode) {
  process::Child child = peer::start("raise_signal");
  ASSERT_TRUE(child.valid());
  // SIGTERM is 15, so the expected code is 143.
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGTERM);
}

TEST(LauncherPosix, OutputIsNeverWrittenThroughALink) {
  const std::filesystem::path dir = private_directory();
  ASSERT_FALSE(dir.empty());
  const auto target = dir / "precious", link = dir / "out";
  { std::ofstream(target) << "keep me"; }
  std::filesystem::create_symlink(target, link);
  process::Options options;
  options.stdout_path = link.string();
  // With a usable output this name still gives a valid child, one that ends with 125, so an
  // invalid child here means the launch itself was refused because of the link.
  process::Child child = peer::start("no_such_peer", {}, options);
  EXPECT_FALSE(child.valid());
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace prn::test
