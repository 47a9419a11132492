// A settings store the tool cannot use is said in one line that names it,
// and the command exits with 1 instead of showing defaults; so is a runtime
// directory that another user squats.
#include "support/support.h"
#include "tool/run.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace prn::test::tool {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Serves as both user and group id when a file is given away; the expected text "uid 65534" in the
// table below has to match it.
constexpr uid_t kSomeoneElse = 65534;

// Sets a variable for one test and puts it back after.
class Variable {
 public:
  // A null value unsets the variable. The old value is copied into old_ before the change, since
  // the text getenv points to may not survive setenv.
  Variable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Variable() {
    // An empty old_ means that the variable did not exist, so it is removed rather than left
    // behind as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the callers here pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// PRNRELAY_REGISTRY must be set, because a path cannot be made from getenv's null. Call this
// before a Variable points it elsewhere, or the directory changes with it.
fs::path test_dir() { return fs::path(std::getenv("PRNRELAY_REGISTRY")).parent_path(); }

size_t lines_of(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Counts newlines, so the single message must also end with one. The store's path has to appear in
// full, followed by a colon and the reason.
void expect_said_once(const Output& o, const std::string& store, const std::string& reason) {
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(o.out, "") << "no defaults shown";
  EXPECT_EQ(lines_of(o.err), 1u) << o.err;
  EXPECT_THAT(o.err, HasSubstr("registry store " + store + ": "));
  EXPECT_THAT(o.err, HasSubstr(reason));
}

// The store's path, with the file or side file `suffix` made another user's.
fs::path given_away(const fs::path& store, const char* suffix) {
  // With "" the store itself is given away; with "-wal" only planted.db-wal is created and
  // planted.db stays absent, yet the returned path is the store's in both cases.
  const std::string file = store.string() + suffix;
  write_bytes(file, {});
  EXPECT_EQ(::chown(file.c_str(), kSomeoneElse, kSomeoneElse), 0);
  return store;
}

// The table holds functions, not prepared paths, so each bad store is made just before its
// commands run, and a case that needs root leaves nothing behind when skipped.
TEST(ToolStore, AStoreThatCannotBeUsedIsSaidInOneLineAndExitsWithOne) {
  const fs::path dir = test_dir();
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the store path, prepared
    const char* reason;
    bool needs_root;
  } cases[] = {
      {"a symbolic link",
       [&] {
         // The target elsewhere.db is not created, so the link dangles and the refusal has to come
         // from the link itself, not from what it leads to.
         fs::create_symlink(dir / "elsewhere.db", dir / "link.db");
         return dir / "link.db";
       },
       "is a symbolic link", false},
      {"a directory",
       [&] {
         fs::create_directory(dir / "dir.db");
         return dir / "dir.db";
       },
       "is a directory", false},
      {"random bytes",
       [&] {
         std::vector<uint8_t> noise(3000);
         // Repeatable noise: the first bytes are 7, 138 and 13 (269 modulo 256), which is not how
         // an SQLite header starts.
         for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<uint8_t>(i * 131 + 7);
         // Mode 0600 follows, so that the file's permissions give no other ground for a refusal
         // and the contents decide.
         write_bytes((dir / "noise.db").string(), noise);
         ::chmod((dir / "noise.db").c_str(), 0600);
         return dir / "noise.db";
       },
       "is not an SQLite database", false},
      {"an uncreatable path",
       [&] {
         // A regular file stands where a directory is needed, so nothing can be created below it,
         // not even by root.
         write_bytes((dir / "plain").string(), {1});
         return dir / "plain" / "registry.db";
       },
       "cannot be created", false},
      {"in a directory open to others",
       [&] {
         // The mode is set by a separate chmod because the process umask would trim one given at
         // creation.
         fs::create_directory(dir / "open");
         ::chmod((dir / "open").c_str(), 0777);
         return dir / "open" / "registry.db";
       },
       "which other users may write to", false},
      {"another user's file", [&] { return given_away(dir / "theirs.db", ""); }, "belongs to another user (uid 65534)",
       true},
      {"a side file planted by another user", [&] { return given_away(dir / "planted.db", "-wal"); },
       "planted.db-wal that belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    const fs::path store = c.make();
    // Lives for one pass of the loop, so the commands below see this store and the former value is
    // back before the next case.
    Variable at("PRNRELAY_REGISTRY", store.c_str());
    expect_said_once(run({"settings", "get", "--printer", "P", "Pdf", "JpegQuality"}), store.string(), c.reason);
    expect_said_once(run({"settings", "set", "--printer", "P", "Pdf", "JpegQuality", "90"}), store.string(), c.reason);
    expect_said_once(run({"settings", "list", "--printer", "P", "Pdf"}), store.string(), c.reason);
  }
}

// Exit code 1 alone does not tell an unset value or a refused one from a broken store; the missing
// "registry store" text does. Listing succeeds although nothing is set.
TEST(ToolStore, AUsableStoreStillSaysNotSetAndRefused) {
  Output get = run({"settings", "get", "--printer", "P", "Pdf", "DocumentTitle"});
  EXPECT_EQ(get.code, 1);
  EXPECT_THAT(get.err, HasSubstr("is not set"));
  EXPECT_THAT(get.err, ::testing::Not(HasSubstr("registry store")));
  Output set = run({"settings", "set", "--printer", "P", "Pdf", "JpegQuality", "101"});
  EXPECT_EQ(set.code, 1);
  EXPECT_THAT(set.err, HasSubstr("refused"));
  EXPECT_THAT(set.err, ::testing::Not(HasSubstr("registry store")));
  Output list = run({"settings", "list", "--printer", "P", "Pdf", "JpegQuality"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.err, "");
}

// With XDG_RUNTIME_DIR unset the pipes live in a per-user directory below
// the temp directory, where another user can make it first.
TEST(ToolStore, ASquattedRuntimeDirectoryIsSaidOnceWithTheWayOut) {
  const fs::path tmp = test_dir() / "tmp";
  fs::create_directory(tmp);
  const fs::path squatted = tmp / ("prnrelay-" + std::to_string(::geteuid()));
  fs::create_directory(squatted);
  // Root can really hand the directory to another user. Without root the directory stays our own
  // and is opened to everyone, which must be refused with the same words.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), kSomeoneElse, kSomeoneElse), 0);
    ::chmod(squatted.c_str(), 0700);
  } else {
    ::chmod(squatted.c_str(), 0777);  // without root: one we may not trust either
  }
  // Both variables that could name a runtime directory are unset, so TMPDIR decides and the tool
  // arrives at the squatted directory.
  Variable own("PRNRELAY_RUNTIME_DIR", nullptr), xdg("XDG_RUNTIME_DIR", nullptr), temp("TMPDIR", tmp.c_str());
  Output o = run({"listen", "\\\\.\\pipe\\squatted", "--count", "1"});
  EXPECT_EQ(o.code, 1);
  const std::string said = "refusing runtime directory " + squatted.string();
  // The second search starts one character after the first match, so it finds only a repetition of
  // the message.
  const size_t first = o.err.find(said);
  ASSERT_NE(first, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(said, first + 1), std::string::npos) << "said once: " << o.err;
  EXPECT_THAT(o.err, HasSubstr("PRNRELAY_RUNTIME_DIR"));
  EXPECT_THAT(o.err, HasSubstr("XDG_RUNTIME_DIR"));
}

}  // namespace
}  // namespace prn::test::tool
