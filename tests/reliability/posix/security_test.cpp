// What the native leg keeps to its owner: a pipe directory or registry store
// that belongs to someone else, or that others may enter, is refused with a
// clear error; pipe names and key paths with "..", "/", nulls or over-long
// parts stay inside the pipe directory and the tree.
#include "support/support.h"

#include "pipe_name.h"
#include "registry_problem.h"
#include "settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <iterator>
#include <grp.h>
#include <set>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace prn::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 54321;

// The test's own directory (the isolation puts the store and the pipe
// directory in it).
fs::path test_dir() { return fs::path(std::getenv("PRNRELAY_REGISTRY")).parent_path(); }

// Every file below the test's directory.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

struct PipeResult {
  HANDLE server;
  DWORD error;
};
PipeResult create_pipe(const wstring& name) {
  HANDLE h = os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  1, 512, 512, 0, nullptr);
  return {h, h == INVALID_HANDLE_VALUE ? os::GetLastError() : 0};
}

// A pipe directory that is not ours alone: refused, and nothing is created in it.
TEST(Security, APipeDirectoryOpenToOthersOrOwnedByThemIsRefused) {
  const fs::path dir = test_dir() / "shared-run";
  ::setenv("PRNRELAY_RUNTIME_DIR", dir.c_str(), 1);
  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner;
  } cases[] = {{"open to others", 0777, false}, {"open to the group", 0770, false}, {"another user's", 0700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a directory away
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), kSomeoneElse, kSomeoneElse), 0);
    }
    PipeResult p = create_pipe(unique_pipe_name("refused"));
    EXPECT_EQ(p.server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(os::CreateFileW(unique_pipe_name("refused").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing is made in a directory that is not ours";
    fs::remove_all(dir);
  }
  // A symbolic link planted where the directory should be is refused too.
  fs::create_directory(test_dir() / "elsewhere");
  fs::create_directory_symlink(test_dir() / "elsewhere", dir);
  PipeResult p = create_pipe(unique_pipe_name("link"));
  EXPECT_EQ(p.server, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::is_empty(test_dir() / "elsewhere"));
}

// Points the store at another file; the next call opens it.
void use_store(const fs::path& path) {
  ::setenv("PRNRELAY_REGISTRY", path.c_str(), 1);
  HKEY key = nullptr;
  if (os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, KEY_READ, &key) == ERROR_SUCCESS) os::RegCloseKey(key);
}

TEST(Security, AStoreOfAnotherUserIsRefusedAndOurOwnIsKeptClosed) {
  const fs::path store = std::getenv("PRNRELAY_REGISTRY");
  HKEY key = nullptr;
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  os::RegCloseKey(key);
  struct stat st;
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "made closed to everyone else";

  // Our own file, opened up by someone: closed again before it is used.
  const fs::path loose = test_dir() / "loose.db";
  ::setenv("PRNRELAY_REGISTRY", loose.c_str(), 1);
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  os::RegCloseKey(key);
  use_store(store);
  ASSERT_EQ(::chmod(loose.c_str(), 0666), 0);
  ::setenv("PRNRELAY_REGISTRY", loose.c_str(), 1);
  ASSERT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, KEY_READ, &key), ERROR_SUCCESS);
  os::RegCloseKey(key);
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // Another user's file, and another user's store directory: refused, untouched.
  use_store(store);
  ASSERT_EQ(::chown(loose.c_str(), kSomeoneElse, kSomeoneElse), 0);
  ::setenv("PRNRELAY_REGISTRY", loose.c_str(), 1);
  EXPECT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Theirs"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kSomeoneElse);

  const fs::path data = test_dir() / "data";
  fs::create_directories(data / "prnrelay");
  ASSERT_EQ(::chown((data / "prnrelay").c_str(), kSomeoneElse, kSomeoneElse), 0);
  ::unsetenv("PRNRELAY_REGISTRY");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Mine"), 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_empty(data / "prnrelay"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("PRNRELAY_REGISTRY", store.c_str(), 1);
}

struct Planted {
  std::string bytes;
  mode_t mode;
  uid_t owner;
  bool operator==(const Planted&) const = default;
};
Planted planted(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  std::error_code ec;
  std::string bytes;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return {bytes, st.st_mode, st.st_uid};
}

LSTATUS create_key(const WCHAR* path) {
  HKEY key = nullptr;
  LSTATUS r = os::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key) os::RegCloseKey(key);
  return r;
}

// What a second local user can plant where SQLite keeps a store's side
// files (its log takes the passwords), or a directory they may write to:
// the store is refused, nothing is made, and their files stay as they were.
TEST(Security, PlantedSideFilesAndSharedDirectoriesAreRefusedUntouched) {
  const std::string home = std::getenv("PRNRELAY_REGISTRY");
  const fs::path base = test_dir();  // the variable changes below
  const bool root = ::geteuid() == 0;
  // As root: a sticky directory of root's, as /tmp is, where others may put files.
  const fs::path dir = base / "sticky";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), root ? 01777 : 0700), 0);
  fs::create_directory(base / "elsewhere");
  struct Case {
    const char* what;
    const char* suffix;
    mode_t mode;
    bool theirs, link;
    const char* reason;
  } cases[] = {
      {"another user's log", "-wal", 0666, true, false, "-wal that belongs to another user"},
      {"another user's log index", "-shm", 0600, true, false, "-shm that belongs to another user"},
      {"another user's journal", "-journal", 0644, true, false, "-journal that belongs to another user"},
      {"our own log, open to others", "-wal", 0644, false, false, "-wal that other users may open (mode 0644)"},
      {"a link where the log goes", "-wal", 0777, false, true, "-wal that is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.theirs && !root) continue;  // only root can give a file away
    const fs::path store = dir / ("store" + std::to_string(++n) + ".db");
    const fs::path side = store.string() + c.suffix;
    if (c.link) {
      fs::create_symlink(base / "elsewhere" / "log", side);
    } else {
      std::ofstream(side) << "planted";
      ASSERT_EQ(::chmod(side.c_str(), c.mode), 0);
      if (c.theirs) {
        ASSERT_EQ(::chown(side.c_str(), kSomeoneElse, kSomeoneElse), 0);
      }
    }
    const Planted before = planted(side);
    ::setenv("PRNRELAY_REGISTRY", store.c_str(), 1);
    EXPECT_EQ(create_key(WSTR("Mine")), ERROR_ACCESS_DENIED);
    posix::RegistryStoreState state = posix::registry_store_state();
    EXPECT_FALSE(state.usable);
    EXPECT_THAT(state.reason, ::testing::HasSubstr(c.reason));
    EXPECT_TRUE(planted(side) == before) << "the planted file is untouched";
    EXPECT_FALSE(fs::exists(store)) << "no store is made beside it";
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  }
  if (root) {
    // Nothing planted: the sticky directory serves, and every file in it is ours alone.
    const fs::path store = dir / "clean.db";
    ::setenv("PRNRELAY_REGISTRY", store.c_str(), 1);
    EXPECT_EQ(create_key(WSTR("Mine")), ERROR_SUCCESS);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((store.string() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }

  // A directory others may write to, not sticky or not root's, or another
  // user's: refused, and nothing is made in it.
  struct Where {
    const char* what;
    mode_t mode;
    bool theirs;
  } wheres[] = {{"open to everyone", 0777, false}, {"open to the group", 0770, false},
                {"sticky but not root's", 01777, true}, {"another user's", 0755, true}};
  for (const Where& w : wheres) {
    SCOPED_TRACE(w.what);
    if (w.theirs && !root) continue;
    const fs::path open = base / ("open" + std::to_string(++n));
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), w.mode), 0);
    if (w.theirs) {
      ASSERT_EQ(::chown(open.c_str(), kSomeoneElse, kSomeoneElse), 0);
    }
    ::setenv("PRNRELAY_REGISTRY", (open / "registry.db").c_str(), 1);
    EXPECT_EQ(create_key(WSTR("Mine")), ERROR_ACCESS_DENIED);
    EXPECT_THAT(posix::registry_store_state().reason, ::testing::HasSubstr("is in " + open.string()));
    EXPECT_TRUE(fs::is_empty(open));
  }
  ::setenv("PRNRELAY_REGISTRY", home.c_str(), 1);
}

TEST(Security, PipeNamesCannotLeaveThePipeDirectoryOrMeetAnotherName) {
  const fs::path root = test_dir();
  const fs::path run = std::getenv("PRNRELAY_RUNTIME_DIR");
  const std::set<std::string> before = files_below(root);
  // Names are normalised as Win32 does for "\\.\" paths: one that climbs out
  // of "\\.\pipe\" is no pipe name at all, the others are pipes in the pipe
  // directory ("x\..\z" is "z").
  for (const char* n : {"..\\..\\escape", "../../escape", "a/../../b", "..", "."}) {
    SCOPED_TRACE(n);
    PipeResult p = create_pipe(W("\\\\.\\pipe\\") + W(n));
    EXPECT_EQ(p.server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.error, static_cast<DWORD>(ERROR_INVALID_NAME));
    if (p.server != INVALID_HANDLE_VALUE) os::CloseHandle(p.server);
  }
  const char* names[] = {"/tmp/escape", "x\\..\\z", "y"};
  std::vector<HANDLE> servers;
  for (const char* n : names) {
    SCOPED_TRACE(n);
    PipeResult p = create_pipe(W("\\\\.\\pipe\\") + W(n));
    ASSERT_NE(p.server, INVALID_HANDLE_VALUE) << p.error;
    servers.push_back(p.server);
  }
  // Each name is a pipe of its own: a client of "y" reaches "y", and only it.
  HANDLE client = os::CreateFileW(WSTR("\\\\.\\pipe\\Y"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const char hello[] = "hi";
  DWORD n = 0;
  ASSERT_TRUE(os::WriteFile(client, hello, 2, &n, nullptr));
  char got[8] = {};
  EXPECT_TRUE(os::ReadFile(servers.back(), got, sizeof got, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "hi");
  // "y" has its one instance taken; "z" still has its own free.
  EXPECT_EQ(os::CreateFileW(WSTR("\\\\.\\pipe\\y"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  HANDLE other = os::CreateFileW(WSTR("\\\\.\\pipe\\z"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  os::CloseHandle(other);
  os::CloseHandle(client);
  // Nothing appeared outside the pipe directory.
  for (const auto& f : files_below(root))
    if (!before.count(f)) {
      EXPECT_EQ(f.rfind(run.filename().string() + "/", 0), 0u) << f;
    }
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  for (HANDLE h : servers) os::CloseHandle(h);

  // A name with a null ends at the null; an over-long one is refused.
  PipeResult cut = create_pipe(W("\\\\.\\pipe\\cut") + wstring(1, 0) + W("/../../escape"));
  ASSERT_NE(cut.server, INVALID_HANDLE_VALUE);
  HANDLE to_cut = os::CreateFileW(WSTR("\\\\.\\pipe\\cut"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(to_cut, INVALID_HANDLE_VALUE);
  os::CloseHandle(to_cut);
  os::CloseHandle(cut.server);
  PipeResult long_name = create_pipe(W("\\\\.\\pipe\\") + wstring(1039, 'l'));
  EXPECT_EQ(long_name.server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(long_name.error, static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

bool key_exists(const wstring& path) {
  HKEY key = nullptr;
  if (os::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  os::RegCloseKey(key);
  return true;
}

TEST(Security, KeyPathsAndPrinterNamesStayInsideTheTree) {
  // "..", "/" and "." are names like any other; they climb nowhere.
  HKEY key = nullptr;
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Box\\..\\..\\Out/../x\\."), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
            ERROR_SUCCESS);
  os::RegCloseKey(key);
  EXPECT_TRUE(key_exists(W("Box\\..\\..\\Out/../x\\.")));
  EXPECT_FALSE(key_exists(W("Out/../x")));
  EXPECT_FALSE(key_exists(W("x")));
  // An over-long segment, or a path led by a backslash, creates nothing at all.
  wstring too_long = W("Box\\Fresh\\") + wstring(256, 'q');
  EXPECT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, too_long.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(key_exists(W("Box\\Fresh")));
  EXPECT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("\\Box\\Lead"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            ERROR_BAD_PATHNAME);
  // A null ends the path.
  wstring with_null = W("Box\\cut") + wstring(1, 0) + W("\\..\\..\\escape");
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, with_null.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            ERROR_SUCCESS);
  os::RegCloseKey(key);
  EXPECT_TRUE(key_exists(W("Box\\cut")));
  EXPECT_FALSE(key_exists(W("escape")));

  // A printer whose device name climbs: its settings stay below the root.
  DriverDevMode record{};
  devmode::init_record(&record);
  devmode::set_device_name(&record, WSTR("..\\..\\..\\Escaped"));
  ASSERT_EQ(WriteStringSetting(&record, SettingsRootKey, WSTR("%s\\Group"), WSTR("Value"), WSTR("text")), 1);
  EXPECT_TRUE(key_exists(wstring(SettingsRootKey) + W("\\..\\..\\..\\Escaped\\Group")));
  EXPECT_FALSE(key_exists(W("Escaped")));
  EXPECT_FALSE(key_exists(W("SOFTWARE\\Escaped")));
}

}  // namespace
}  // namespace prn::test

namespace prn::test {
namespace {

// A peer becomes the second local user (uid 65534), as a process of theirs.
bool become_second_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

// A directory below /tmp that a second user can reach, with the mode given,
// removed with everything in it when the test ends.
struct SharedScratch {
  std::string path;
  explicit SharedScratch(const char* prefix, mode_t mode) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) && ::chmod(pattern.c_str(), mode) == 0) path = pattern;
  }
  ~SharedScratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  SharedScratch(const SharedScratch&) = delete;
  SharedScratch& operator=(const SharedScratch&) = delete;
};

// A second local user who watches a shared sticky directory and, the moment
// a store file appears there, creates its log and index (0666) before SQLite
// does, then reads whatever lands in them. Exit 0: it read nothing of the
// secret; 1: it did; 2: it could not start; 3: it was too late to plant.
PRN_PEER(side_file_racer) {
  const std::string dir = argv[0], base = argv[1], secret = argv[2], watching = argv[3], done = argv[4];
  if (!become_second_user()) return 2;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return 2;
  std::ofstream(watching) << "watching";
  std::vector<int> planted;
  alignas(inotify_event) char events[4096];
  while (planted.empty()) {
    ssize_t n = ::read(watch, events, sizeof events);
    if (n <= 0) return 2;
    for (char* p = events; p < events + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && base == e->name) {
        for (const char* suffix : {"-wal", "-shm"}) {
          int fd = ::open((dir + "/" + base + suffix).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (fd >= 0) {
            ::fchmod(fd, 0666);
            planted.push_back(fd);
          }
        }
        if (planted.empty()) return 3;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  while (::access(done.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int fd : planted) {
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()))) > 0;) bytes.append(buf, n);
    if (bytes.find(secret) != std::string::npos) return 1;
  }
  return 0;
}

// The race of a second user against a new store in a shared sticky
// directory: whoever wins it, the secret never reaches the other user's
// files. Where they win, the store is refused and says why.
TEST(Security, ASecondUserWhoRacesForTheSideFilesGetsNoSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root to start";
  const std::string home = std::getenv("PRNRELAY_REGISTRY");
  const SharedScratch scratch("prnt-race", 01777);  // as /tmp: root's, sticky, open to all
  ASSERT_FALSE(scratch.path.empty());
  const std::string& dir = scratch.path;
  int refused = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string base = "store" + std::to_string(round) + ".db";
    const std::string secret = "secret-" + std::to_string(::getpid()) + "-" + std::to_string(round) + "-0123456789";
    const std::string watching = dir + "/watching" + std::to_string(round);
    const std::string done = dir + "/done" + std::to_string(round);
    Process racer = Process::start_peer("side_file_racer", {dir, base, secret, watching, done});
    ASSERT_TRUE(racer.valid());
    ASSERT_TRUE(eventually([&] { return ::access(watching.c_str(), F_OK) == 0; }));
    ::setenv("PRNRELAY_REGISTRY", (dir + "/" + base).c_str(), 1);
    HKEY key = nullptr;
    LSTATUS created =
        os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Printer"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    LSTATUS set = created;
    if (created == ERROR_SUCCESS) {
      set = os::RegSetValueExW(key, WSTR("UserPassword"), 0, REG_BINARY, reinterpret_cast<const BYTE*>(secret.data()),
                               static_cast<DWORD>(secret.size()));
      os::RegCloseKey(key);
    }
    const posix::RegistryStoreState state = posix::registry_store_state();
    std::ofstream(done) << "done";
    const int racer_saw = racer.wait();
    EXPECT_TRUE(racer_saw == 0 || racer_saw == 3) << "the other user read the secret: " << racer_saw;
    if (set != ERROR_SUCCESS) {
      refused++;
      EXPECT_EQ(created, ERROR_ACCESS_DENIED);
      EXPECT_FALSE(state.usable);
      EXPECT_THAT(state.reason, ::testing::HasSubstr("belongs to another user (uid 65534)"));
      EXPECT_FALSE(fs::exists(dir + "/" + base)) << "the store file this call made is gone again";
    }
    // No file of the other user's holds any of it.
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid == ::geteuid()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
    }
    ::setenv("PRNRELAY_REGISTRY", home.c_str(), 1);
  }
  std::printf("the second user won %d of 20 races (and was refused)\n", refused);
}

}  // namespace
}  // namespace prn::test

namespace prn::test {
namespace {

// A second local user who may write to the runtime directory's parent: moves
// our directory aside, puts one of their own in its place with a socket
// where our instance listens, and keeps whatever reaches it. Exit 0: nothing
// reached it; 1: something did; 2: it could not set up.
PRN_PEER(directory_swapper) {
  const std::string parent = argv[0], socket_file = argv[1], ready = argv[2], done = argv[3];
  if (!become_second_user()) return 2;
  if (::rename((parent + "/run").c_str(), (parent + "/run.moved").c_str()) != 0 ||
      ::mkdir((parent + "/run").c_str(), 0700) != 0)
    return 2;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string at = parent + "/run/" + socket_file;
  if (at.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0)
    return 2;
  ::chmod(at.c_str(), 0777);
  std::ofstream(ready) << "ready";
  bool reached = false;
  while (::access(done.c_str(), F_OK) != 0) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      reached = true;
      ::close(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return reached ? 1 : 0;
}

// Our runtime directory in a parent that another user may write to: after
// they swap it for one of their own, a client of ours that found it good
// still reaches our own instance, and nothing reaches theirs.
TEST(Security, ARuntimeDirectorySwappedUnderALiveClientIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root to start";
  const std::string own_run = std::getenv("PRNRELAY_RUNTIME_DIR");
  const SharedScratch scratch("prnt-parent", 0777);  // open to all, and not sticky
  ASSERT_FALSE(scratch.path.empty());
  const std::string& parent = scratch.path;
  struct Restored {
    std::string run;
    ~Restored() { ::setenv("PRNRELAY_RUNTIME_DIR", run.c_str(), 1); }
  } restored{own_run};
  ::setenv("PRNRELAY_RUNTIME_DIR", (parent + "/run").c_str(), 1);

  const wstring name = unique_pipe_name("swapped");
  HANDLE server = os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                       1, 512, 512, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << os::GetLastError();
  auto exchange = [&](const char* text) {
    std::string got;
    std::atomic<bool> received{false};
    std::thread serving([&, s = server] {
      BOOL ok = os::ConnectNamedPipe(s, nullptr);
      if (!ok && os::GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buf[64];
      DWORD n = 0;
      if (os::ReadFile(s, buf, sizeof buf, &n, nullptr)) got.assign(buf, n);
      received = true;
      os::DisconnectNamedPipe(s);
    });
    os::WaitNamedPipeW(name.c_str(), 5000);  // until the instance listens again
    HANDLE client = os::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD n = 0;
    const bool sent = client != INVALID_HANDLE_VALUE &&
                      os::WriteFile(client, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
    // Closing the instance ends a ConnectNamedPipe that no client reached.
    if (!eventually([&] { return received.load(); }, std::chrono::seconds(5))) {
      os::CloseHandle(server);
      server = INVALID_HANDLE_VALUE;
    }
    serving.join();
    if (client != INVALID_HANDLE_VALUE) os::CloseHandle(client);
    return std::make_pair(sent, got);
  };
  const auto before = exchange("before");
  ASSERT_EQ(before.second, "before") << before.first << " " << os::GetLastError();

  posix::PipeName pn;
  ASSERT_EQ(posix::check_pipe_name(name.c_str(), &pn, {1, 1, 1}), 0u);
  const std::string ready = parent + "/swapped", done = parent + "/done";
  Process swapper = Process::start_peer("directory_swapper", {parent, pn.stem + ".0", ready, done});
  ASSERT_TRUE(swapper.valid());
  ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  const auto after = exchange("after the swap");
  EXPECT_EQ(after.second, "after the swap") << "our own instance still gets our client " << after.first << " " << os::GetLastError();
  std::ofstream(done) << "done";
  EXPECT_EQ(swapper.wait(), 0) << "a connection reached the other user's socket";
  if (server != INVALID_HANDLE_VALUE) os::CloseHandle(server);
}

}  // namespace
}  // namespace prn::test
