// The launcher and the counters that the tests and benchmarks rely on:
// a child gets exactly its arguments, environment and streams, its exit
// code comes back whole, and the figures follow what this process does.
#include "harness/leg.h"
#include "support/support.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace prn::test {
namespace {

// Arguments a command line can get wrong: quotes, spaces, backslashes before
// a quote or at the end, nothing at all. (Text beyond ASCII reaches a
// Windows main() in the ANSI code page whatever the launcher does: peers take
// wide text as arg() hex.)
const char* const kTrickyArguments[] = {
    "plain",          "two words",       "",
    "say \"hi\"",     "C:\\dir\\",       "C:\\dir with space\\",
    "back\\\\\"slash", "\\\\server\\share", "tab\there",
};

PRN_PEER(expect_tricky_arguments) {
  if (argc != static_cast<int>(std::size(kTrickyArguments))) return 100 + argc;
  for (int i = 0; i < argc; i++)
    if (std::strcmp(argv[i], kTrickyArguments[i]) != 0) return 10 + i;
  return 0;
}

PRN_PEER(exit_with) { return argc == 1 ? std::atoi(argv[0]) : 99; }

PRN_PEER(sleep_long) {
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

// Exit 0 when each NAME=VALUE argument is so in this environment ("NAME=" for unset).
PRN_PEER(expect_environment) {
  for (int i = 0; i < argc; i++) {
    const std::string want = argv[i];
    const size_t eq = want.find('=');
    const char* have = std::getenv(want.substr(0, eq).c_str());
    if (want.substr(eq + 1) != (have ? have : "")) return 10 + i;
  }
  return 0;
}

// Copies its input to its output, and writes a line to its error stream.
PRN_PEER(copy_input) {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::fputs(("got: " + in).c_str(), stdout);
  std::fputs("said on stderr", stderr);
  return 0;
}

// A file's text with Windows' CRLF line ends read as LF.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Files in a directory of this test's own, removed with it.
class Scratch {
 public:
  Scratch() : dir_(private_directory()) {}
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return !dir_.empty(); }
  std::string path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

 private:
  std::string dir_;
};

TEST(Launcher, ChildGetsExactlyItsArguments) {
  std::vector<std::string> args(std::begin(kTrickyArguments), std::end(kTrickyArguments));
  EXPECT_EQ(run_peer("expect_tricky_arguments", args), 0)
      << "10 + the index of the first argument that arrived changed, or 100 + the count that arrived";
}

TEST(Launcher, ExitCodesComeBackWhole) {
  for (int code : {0, 1, 3, 127, 255}) {
    SCOPED_TRACE(code);
    process::Child child = peer::start("exit_with", {std::to_string(code)});
    ASSERT_TRUE(child.valid());
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), code);
    EXPECT_FALSE(child.valid()) << "an ended child is released";
  }
}

TEST(Launcher, AProgramThatCannotStartIsNoChild) {
  Scratch scratch;
  ASSERT_TRUE(scratch.ready());
  const std::string missing = scratch.path("no-such-program");
  process::Child child = process::Child::start({missing});
  EXPECT_FALSE(child.valid());
  EXPECT_EQ(child.wait(std::chrono::seconds(1)), std::nullopt);
  EXPECT_FALSE(process::Child::start({}).valid());
}

TEST(Launcher, ATimeOutLeavesTheChildRunningAndKillEndsIt) {
  process::Child child = peer::start("sleep_long");
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.wait(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(child.valid());
  child.kill();
  EXPECT_FALSE(child.valid());
  // The test support's own owner kills at the time-out and says so.
  Process peer = Process::start_peer("sleep_long");
  EXPECT_EQ(peer.wait(std::chrono::milliseconds(50)), -1);
  EXPECT_FALSE(peer.valid());
}

TEST(Launcher, VariablesAreSetForTheChildAlone) {
  const std::string kept = U8(unique_name("PRNT_KEPT")), changed = U8(unique_name("PRNT_CHANGED")),
                    added = U8(unique_name("PRNT_ADDED"));
  set_variable(kept, "same");
  set_variable(changed, "before");
  process::Options options;
  options.environment = {{changed, "after"}, {added, "new value with spaces"}};
  process::Child child =
      peer::start("expect_environment", {kept + "=same", changed + "=after", added + "=new value with spaces"}, options);
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(variable(changed), "before") << "the parent's environment is not touched";
  EXPECT_EQ(variable(added), "");
  set_variable(kept, "");
  set_variable(changed, "");
}

TEST(Launcher, StreamsGoToTheirFiles) {
  Scratch scratch;
  ASSERT_TRUE(scratch.ready());
  const std::string in = scratch.path("in"), out = scratch.path("out"), err = scratch.path("err");
  { std::ofstream(in, std::ios::binary) << "a line\nand more"; }
  { std::ofstream(out, std::ios::binary) << "old contents that are longer than the new"; }
  process::Options options;
  options.stdin_path = in;
  options.stdout_path = out;
  options.stderr_path = err;
  process::Child child = peer::start("copy_input", {}, options);
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(file_text(out), "got: a line\nand more");
  EXPECT_EQ(file_text(err), "said on stderr");
  // An input that is not there starts nothing, rather than a child reading nothing.
  options.stdin_path = scratch.path("missing-input");
  EXPECT_FALSE(peer::start("copy_input", {}, options).valid());
}

// ---- Peers ------------------------------------------------------------------

// Only a first argument "--prn-peer=NAME" makes the executable a peer; the
// peer gets the arguments after it, and a name no peer has is an error of
// its own, not a run of the suite.
TEST(Peers, TheFirstArgumentChoosesThePeer) {
  const struct {
    std::vector<std::string> argv;
    std::optional<int> code;
  } cases[] = {
      {{"exe"}, std::nullopt},
      {{"exe", "--gtest_filter=*"}, std::nullopt},
      {{"exe", "--prn-peer"}, std::nullopt},
      {{"exe", "plain", "--prn-peer=exit_with", "7"}, std::nullopt},
      {{"exe", "--prn-peer=exit_with", "7"}, 7},
      {{"exe", "--prn-peer=exit_with"}, 99},
      {{"exe", "--prn-peer=exit_with", "7", "8"}, 99},
      {{"exe", "--prn-peer=no_such_peer"}, 125},
      {{"exe", "--prn-peer="}, 125},
      {{"exe", "--prn-peer=exit_with_more", "7"}, 125},
  };
  for (const auto& c : cases) {
    std::string shown;
    std::vector<char*> argv;
    for (const auto& a : c.argv) {
      argv.push_back(const_cast<char*>(a.c_str()));
      shown += a + " ";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(peer::run(static_cast<int>(argv.size()), argv.data()), c.code);
  }
}

TEST(Peers, AChildForANameNoPeerHasEndsWith125) {
  process::Child child = peer::start("no_such_peer");
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 125);
}

// ---- The tests' own latch ---------------------------------------------------

TEST(Latch, AWaitEndsAtZeroOrAtItsTimeOut) {
  Latch latch(2);
  EXPECT_FALSE(latch.wait(std::chrono::milliseconds(10)));
  latch.count_down();
  EXPECT_FALSE(latch.wait(std::chrono::milliseconds(10))) << "one count is still up";
  latch.count_down();
  EXPECT_TRUE(latch.wait(std::chrono::milliseconds(0)));
  latch.count_down();  // past zero it stays open
  EXPECT_TRUE(latch.wait(std::chrono::milliseconds(0)));
}

// The last count lands at every point of the waiters' path into their
// sleep: none of them may miss it (the runtime's own latch does, now and
// then, under Wine).
TEST(Latch, NoWaiterMissesTheLastCount) {
  constexpr int kRounds = 500, kWaiters = 3;
  int missed = 0;
  for (int round = 0; round < kRounds && !missed; round++) {
    Latch open(1);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) waiters.emplace_back([&] { woken += open.wait() ? 1 : 0; });
    if (round % 2) std::this_thread::yield();
    open.count_down();
    for (auto& t : waiters) t.join();
    missed = kWaiters - woken;
    EXPECT_EQ(missed, 0) << "round " << round;
  }
}

// ---- This process's figures ---------------------------------------------------

TEST(Counters, ThreadsAreCountedAsTheyComeAndGo) {
  const int before = process::thread_count();
  ASSERT_GT(before, 0);
  Latch started(3), release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&] {
      started.count_down();
      release.wait();
    });
  const bool all_started = started.wait();
  const int during = process::thread_count();
  // Released and joined before any check can end the test.
  release.count_down();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_started) << "the threads did not all start within the time-out";
  EXPECT_EQ(during, before + 3);
  EXPECT_TRUE(eventually([&] { return process::thread_count() == before; })) << process::thread_count();
}

TEST(Counters, ResidentMemoryFollowsTouchedPages) {
  const size_t page = process::page_size();
  ASSERT_GE(page, 4096u);
  ASSERT_EQ(page & (page - 1), 0u) << "a power of two";
  constexpr size_t kBytes = 64u << 20;
  const long long before = process::resident_bytes();
  ASSERT_GT(before, 0);
  std::unique_ptr<volatile char[]> block(new volatile char[kBytes]);
  for (size_t at = 0; at < kBytes; at += page) block[at] = 1;
  const long long grown = process::resident_bytes() - before;
  // A page size taken wrongly would be off by its own factor (4 KiB assumed
  // on a 16 KiB or 64 KiB system: a quarter or a sixteenth). The upper bound
  // leaves room for the sanitizers' shadow pages, which TSan makes twice the
  // size of what they shadow.
  EXPECT_GE(grown, static_cast<long long>(kBytes) * 3 / 4);
  EXPECT_LE(grown, static_cast<long long>(kBytes) * 4);
}

TEST(Counters, ProcessTimeAdvancesWithWork) {
  const uint64_t before = process::cpu_ns();
  std::atomic<uint64_t> sink{0};
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 100000; i++) sink += static_cast<uint64_t>(i);
    return process::cpu_ns() >= before + 20'000'000;
  }));
}

}  // namespace
}  // namespace prn::test
