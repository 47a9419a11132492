// Peers start from the file this process runs, not from the path it was
// started by: a rebuild that replaces the suite's binary while it runs (a
// build beside a ctest run) must not make its peers fail to start.
#include "support/support.h"
#include "tools/common/process.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace prn::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPeerAnswer = 42;

PRN_PEER(answer) { return kPeerAnswer; }

// Runs with its own file already gone, then starts a peer of itself.
PRN_PEER(peer_of_an_unlinked_program) {
  if (argc < 1 || ::unlink(argv[0]) != 0) return 1;
  return run_peer("answer");
}

TEST(Peers, StartFromAProgramWhoseFileWasReplaced) {
  char pattern[] = "/tmp/prnt-exe-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path copy = dir / "suite";
  std::error_code ec;
  ASSERT_TRUE(fs::copy_file(process::self_path(), copy, ec)) << ec.message();
  process::Child child =
      process::Child::start({copy.string(), "--prn-peer=peer_of_an_unlinked_program", copy.string()});
  ASSERT_TRUE(child.valid());
  std::optional<int> code = child.wait(std::chrono::seconds(60));
  fs::remove_all(dir, ec);
  ASSERT_TRUE(code.has_value()) << "hung";
  EXPECT_EQ(*code, kPeerAnswer);
}

}  // namespace
}  // namespace prn::test
