// Files the tool writes into a directory that other local users can write
// to: whatever they plant beside the target (a link to one of our files, a
// file of their own) under the names a temporary file could take is never
// followed, reused or moved into place, and the target ends up ours, with
// the mode it should have.
#include "support/support.h"
#include "tool/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace prn::test::tool {
namespace {

constexpr int kPlanted = 300;  // names for the next process ids

enum class Plant { link, file };

// Plants, as `uid`, under each name a link to `victim` or a file of its
// own. A forked child does it, so that a second user can be played.
bool plant(const std::vector<std::string>& names, Plant what, const std::string& victim, uid_t uid) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
    umask(0);
    for (const std::string& name : names) {
      if (what == Plant::link) {
        if (symlink(victim.c_str(), name.c_str()) != 0) _exit(3);
      } else {
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || write(fd, "planted", 7) != 7) _exit(4);
        close(fd);
      }
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The names the tool once used for its temporary file, FILE.tmp-PID, for
// the process ids that come next.
std::vector<std::string> likely_temporary_names(const std::string& target) {
  int last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  std::vector<std::string> names;
  for (int pid = last + 1; pid <= last + kPlanted; ++pid) names.push_back(target + ".tmp-" + std::to_string(pid));
  return names;
}

bool untouched(const std::vector<std::string>& names, Plant what, const std::string& victim) {
  for (const std::string& name : names) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) return false;
    if (what == Plant::link) {
      char to[4096];
      const ssize_t n = readlink(name.c_str(), to, sizeof to);
      if (!S_ISLNK(st.st_mode) || n < 0 || std::string(to, static_cast<size_t>(n)) != victim) return false;
    } else if (!S_ISREG(st.st_mode) || read_text(name) != "planted") {
      return false;
    }
  }
  return true;
}

mode_t current_umask() {
  const mode_t m = umask(0);
  umask(m);
  return m;
}

TEST(ToolFiles, NothingPlantedBesideTheTargetIsFollowedOrUsed) {
  const std::string shared = scratch("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // like /tmp: anyone may create
  const std::string victim = scratch("victim.txt");
  write_bytes(victim, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});

  std::vector<std::pair<std::string, uid_t>> planters{{"the same user", geteuid()}};
  if (geteuid() == 0) planters.push_back({"a second user", 65534});
  int round = 0;
  for (const auto& [who, uid] : planters) {
    for (Plant what : {Plant::link, Plant::file}) {
      const std::string target = shared + "/" + std::to_string(++round) + ".dm";
      ASSERT_EQ(run({"devmode", "new", target}).code, 0);
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"devmode", "set", target, "ValueA1", "7"},
            std::vector<std::string>{"devmode", "new", target, "--force"}}) {
        const std::string context = who + ", " + (what == Plant::link ? "links" : "files") + ", " + command[1];
        const auto names = likely_temporary_names(target);
        ASSERT_TRUE(plant(names, what, victim, uid)) << context;
        Output o = run(command);
        EXPECT_EQ(o.code, 0) << context << ": " << o.err;
        EXPECT_EQ(read_text(victim), "precious") << context;
        EXPECT_TRUE(untouched(names, what, victim)) << context;
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << context;
        EXPECT_EQ(st.st_uid, geteuid()) << context << ": the target is ours, not the planter's";
        EXPECT_EQ(st.st_mode & 07777, 0640u) << context << ": the target keeps its mode";
        EXPECT_EQ(st.st_size, 6808) << context;
        for (const std::string& name : names) unlink(name.c_str());
      }
    }
  }
}

// A link planted under the target's own name is replaced, never written
// through; without --force it is left alone. A new file gets the usual mode.
TEST(ToolFiles, ALinkUnderTheTargetsNameIsNeverWrittenThrough) {
  const std::string victim = scratch("victim.txt");
  write_bytes(victim, {'m', 'i', 'n', 'e'});
  const std::string target = scratch("linked.dm");
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);

  Output refused = run({"devmode", "new", target});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("--force"));
  struct stat st {};
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "left alone";

  EXPECT_EQ(run({"devmode", "new", target, "--force"}).code, 0);
  EXPECT_EQ(read_text(victim), "mine");
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());

  // A dangling link counts as taken too.
  const std::string dangling = scratch("dangling.dm");
  ASSERT_EQ(symlink((victim + ".gone").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(run({"devmode", "new", dangling}).code, 1);
  EXPECT_NE(access((victim + ".gone").c_str(), F_OK), 0) << "nothing created through the link";
}

}  // namespace
}  // namespace prn::test::tool
