// The SQLite store behind the POSIX registry: where it lives and with which
// permissions, several processes at once, crashes, damaged files, and the
// switch to another store when PRNRELAY_REGISTRY changes.
#include "../registry_support.h"
#include "registry_problem.h"
#include "sys.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace prn::test::reg {
namespace {

constexpr LSTATUS kOk = ERROR_SUCCESS;

std::string store_path() { return std::getenv("PRNRELAY_REGISTRY"); }
std::string test_dir() {
  std::string p = store_path();
  return p.substr(0, p.find_last_of('/'));
}

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

DWORD read_dword(const wstring& path, const wstring& name) {
  Opened k = open(HKEY_CURRENT_USER, path, KEY_READ);
  DWORD value = 0, size = 4;
  if (k.status != kOk ||
      os::RegQueryValueExW(k.key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != kOk)
    return 0xFFFFFFFF;
  return value;
}

LSTATUS write_dword(const wstring& path, const wstring& name, DWORD value) {
  Opened k = create(HKEY_CURRENT_USER, path);
  if (k.status != kOk) return k.status;
  return os::RegSetValueExW(k.key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// Every call a settings reader or writer makes, on a store that is unusable:
// each must fail with a Windows error and leave no key open.
void expect_every_call_fails() {
  const OpenResources before = OpenResources::now();
  HKEY key = nullptr;
  DWORD size = 4, count = 0;
  BYTE data[4] = {};
  WCHAR name[8];
  EXPECT_NE(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\x"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
            kOk);
  EXPECT_NE(os::RegCreateKeyW(HKEY_CURRENT_USER, WSTR("Software\\x"), &key), kOk);
  EXPECT_NE(os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software"), 0, KEY_READ, &key), kOk);
  EXPECT_EQ(key, nullptr);
  EXPECT_NE(os::RegSetValueExW(HKEY_CURRENT_USER, WSTR("v"), 0, REG_BINARY, data, 4), kOk);
  EXPECT_NE(os::RegQueryValueExW(HKEY_CURRENT_USER, WSTR("v"), nullptr, nullptr, data, &size), kOk);
  EXPECT_NE(os::RegDeleteValueW(HKEY_CURRENT_USER, WSTR("v")), kOk);
  EXPECT_NE(os::RegDeleteKeyW(HKEY_CURRENT_USER, WSTR("Software")), kOk);
  size = 8;
  EXPECT_NE(os::RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &size, nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_NE(os::RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
            kOk);
  EXPECT_EQ(OpenResources::now(), before);
}

PRN_PEER(registry_writer) {
  // argv: peer number, writes
  int peer = std::atoi(argv[0]);
  int writes = std::atoi(argv[1]);
  int failures = 0;
  for (int j = 0; j < writes; j++)
    if (write_dword(W("Software\\shared\\k" + std::to_string(j)), W("p" + std::to_string(peer)),
                    static_cast<DWORD>(peer * 100000 + j)) != kOk)
      failures++;
  return failures > 100 ? 100 : failures;
}

TEST(RegistryStore, WritersInSeveralProcessesLoseNothing) {
  constexpr int kPeers = 4, kWrites = 150;
  std::vector<Process> peers;
  for (int p = 0; p < kPeers; p++)
    peers.push_back(Process::start_peer("registry_writer", {std::to_string(p), std::to_string(kWrites)}));
  for (auto& p : peers) EXPECT_EQ(p.wait(), 0);
  Opened shared = open(HKEY_CURRENT_USER, W("Software\\shared"), KEY_READ);
  ASSERT_EQ(shared.status, kOk);
  EXPECT_EQ(subkeys(shared.key.get()).size(), static_cast<size_t>(kWrites));  // each key created once
  for (int j = 0; j < kWrites; j++)
    for (int p = 0; p < kPeers; p++)
      EXPECT_EQ(read_dword(W("Software\\shared\\k" + std::to_string(j)), W("p" + std::to_string(p))),
                static_cast<DWORD>(p * 100000 + j));
}

PRN_PEER(write_then_crash) {
  if (write_dword(W("Software\\crash"), W("v"), 42) != kOk) return 1;
  ::kill(::getpid(), SIGKILL);  // no close, no exit handlers
  return 2;
}

TEST(RegistryStore, AWriteThatReturnedSurvivesACrash) {
  EXPECT_EQ(run_peer("write_then_crash"), 128 + SIGKILL);
  EXPECT_EQ(read_dword(W("Software\\crash"), W("v")), 42u);
}

TEST(RegistryStore, AFileThatIsNotADatabaseFailsEveryCall) {
  const std::string dir = test_dir();
  {
    std::ofstream f(store_path(), std::ios::binary);
    for (int i = 0; i < 400; i++) f << "this is not a database, only text. ";
  }
  ::chmod(store_path().c_str(), 0600);
  expect_every_call_fails();
  // Once the file is gone the store starts afresh.
  ::unlink(store_path().c_str());
  ScopedEnv env;
  std::string fresh = dir + "/fresh.db";
  env.set("PRNRELAY_REGISTRY", fresh.c_str());
  EXPECT_EQ(write_dword(W("Software\\after"), W("v"), 1), kOk);
}

TEST(RegistryStore, DamagedPagesGiveErrorsNotCrashes) {
  const std::string dir = test_dir();
  ScopedEnv env;
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(write_dword(W("Software\\bulk\\k" + std::to_string(i)), W("value"), static_cast<DWORD>(i)), kOk);
  std::string damaged = store_path();
  std::string other = dir + "/other.db";
  env.set("PRNRELAY_REGISTRY", other.c_str());  // closes the first store, folding its log into the file
  EXPECT_EQ(read_dword(W("Software\\bulk\\k1"), W("value")), 0xFFFFFFFFu);
  {
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4096);
    for (int i = 0; i < 4096 * 4; i++) f.put(static_cast<char>(i * 131 + 7));
  }
  env.set("PRNRELAY_REGISTRY", damaged.c_str());
  // Whatever still reads must read right; the rest fails. Nothing may crash.
  int failed = 0;
  for (int i = 0; i < 300; i++) {
    DWORD v = read_dword(W("Software\\bulk\\k" + std::to_string(i)), W("value"));
    if (v == 0xFFFFFFFFu) failed++;
    else EXPECT_EQ(v, static_cast<DWORD>(i));
    if (write_dword(W("Software\\bulk\\k" + std::to_string(i)), W("other"), 1) != kOk) failed++;
  }
  EXPECT_GT(failed, 0);
}

TEST(RegistryStore, DefaultLocationIsPrivate) {
  const std::string dir = test_dir();
  ScopedEnv env;
  std::string xdg = dir + "/xdg";
  env.set("PRNRELAY_REGISTRY", nullptr);
  env.set("XDG_DATA_HOME", xdg.c_str());
  ASSERT_EQ(write_dword(W("Software\\where"), W("v"), 1), kOk);
  EXPECT_EQ(mode_of(xdg + "/prnrelay"), 0700u);
  EXPECT_EQ(mode_of(xdg + "/prnrelay/registry.db"), 0600u);

  // Without XDG_DATA_HOME: below the home directory.
  std::string home = dir + "/home";
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", home.c_str());
  EXPECT_EQ(read_dword(W("Software\\where"), W("v")), 0xFFFFFFFFu);  // another store
  ASSERT_EQ(write_dword(W("Software\\where"), W("v"), 2), kOk);
  EXPECT_EQ(mode_of(home + "/.local/share/prnrelay/registry.db"), 0600u);
}

TEST(RegistryStore, FilesOfOthersAreRefusedAndOursKeptPrivate) {
  const std::string dir = test_dir();
  ScopedEnv env;
  // A store file of ours that others could read is closed to them.
  std::string loose = dir + "/loose.db";
  ::close(::open(loose.c_str(), O_CREAT | O_WRONLY, 0644));
  ::chmod(loose.c_str(), 0644);
  env.set("PRNRELAY_REGISTRY", loose.c_str());
  EXPECT_EQ(write_dword(W("Software\\p"), W("v"), 1), kOk);
  EXPECT_EQ(mode_of(loose), 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  std::string foreign = dir + "/foreign.db";
  ::close(::open(foreign.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  env.set("PRNRELAY_REGISTRY", foreign.c_str());
  Opened o = create(HKEY_CURRENT_USER, W("Software\\p"));
  EXPECT_EQ(o.status, ERROR_ACCESS_DENIED);
  expect_every_call_fails();

  // Our default directory, when someone else owns it.
  std::string xdg = dir + "/xdg-foreign";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((xdg + "/prnrelay").c_str(), 0700), 0);
  ASSERT_EQ(::chown((xdg + "/prnrelay").c_str(), 65534, 65534), 0);
  env.set("PRNRELAY_REGISTRY", nullptr);
  env.set("XDG_DATA_HOME", xdg.c_str());
  EXPECT_EQ(create(HKEY_CURRENT_USER, W("Software\\p")).status, ERROR_ACCESS_DENIED);
}

TEST(RegistryStore, ChangingTheVariableSwitchesStores) {
  const std::string dir = test_dir();
  ScopedEnv env;
  const OpenResources before = OpenResources::now();
  std::string first = store_path(), second = dir + "/second.db";
  ASSERT_EQ(write_dword(W("Software\\sw"), W("v"), 1), kOk);
  Opened held = open(HKEY_CURRENT_USER, W("Software\\sw"));
  ASSERT_EQ(held.status, kOk);

  env.set("PRNRELAY_REGISTRY", second.c_str());
  EXPECT_EQ(read_dword(W("Software\\sw"), W("v")), 0xFFFFFFFFu);
  ASSERT_EQ(write_dword(W("Software\\sw"), W("v"), 2), kOk);
  // A handle from the other store names nothing here.
  DWORD size = 0;
  EXPECT_EQ(os::RegQueryValueExW(held.key.get(), WSTR("v"), nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

  env.set("PRNRELAY_REGISTRY", first.c_str());
  EXPECT_EQ(read_dword(W("Software\\sw"), W("v")), 1u);
  env.set("PRNRELAY_REGISTRY", second.c_str());
  EXPECT_EQ(read_dword(W("Software\\sw"), W("v")), 2u);
  held.key.reset();
  EXPECT_EQ(OpenResources::now(), before);
}

TEST(RegistryStore, AForkedChildUsesAConnectionOfItsOwn) {
  ASSERT_EQ(write_dword(W("Software\\fork"), W("parent"), 1), kOk);  // the parent's connection is open
  pid_t child = ::fork();
  if (child == 0) _exit(write_dword(W("Software\\fork"), W("child"), 2) == kOk ? 0 : 1);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_dword(W("Software\\fork"), W("child")), 2u);
  EXPECT_EQ(write_dword(W("Software\\fork"), W("parent"), 3), kOk);
  EXPECT_EQ(read_dword(W("Software\\fork"), W("parent")), 3u);
}

// ---- The database, opened beside the store -------------------------------------

// A connection of our own to a store's file, as another program has one.
class Raw {
 public:
  explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> side_files_of(const std::string& path) {
  std::vector<std::string> out;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (std::filesystem::exists(path + suffix)) out.push_back(suffix);
  return out;
}

// A name as the store keeps it: UTF-16LE as written, or UTF-16BE upper case.
std::string hex_name(const char* name, bool folded) {
  std::string out = "x'";
  char unit[8];
  for (const char* p = name; *p; p++) {
    unsigned c = static_cast<unsigned char>(folded && *p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    std::snprintf(unit, sizeof unit, "%02X%02X", folded ? 0 : c, folded ? c : 0);
    out += unit;
  }
  return out + "'";
}

// A store as an earlier prnrelay made it (version 1, not marked), holding
// Software\held = 7 (REG_DWORD).
void make_version_1_store(const std::string& path) {
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600));  // its side files take its mode
  Raw db(path);
  ASSERT_EQ(db.exec("PRAGMA journal_mode = WAL;"
                    "CREATE TABLE IF NOT EXISTS keys( id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
                    " fold BLOB NOT NULL, name BLOB NOT NULL, UNIQUE(parent, fold));"
                    "CREATE TABLE IF NOT EXISTS vals( key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
                    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
                    "INSERT OR IGNORE INTO keys(id, parent, fold, name) VALUES(1, 0, x'', x'');"
                    "PRAGMA user_version = 1;"
                    "INSERT INTO keys(id, parent, fold, name) VALUES(2, 1, " + hex_name("Software", true) + ", " +
                    hex_name("Software", false) + ");"
                    "INSERT INTO keys(id, parent, fold, name) VALUES(3, 2, " + hex_name("held", true) + ", " +
                    hex_name("held", false) + ");"
                    "INSERT INTO vals VALUES(3, " + hex_name("v", true) + ", " + hex_name("v", false) +
                    ", 4, x'07000000');"),
            SQLITE_OK);
}

constexpr int64_t kOurMark = 0x50524E52;  // "PRNR"
constexpr int64_t kStoreVersion = 3;

PRN_PEER(read_held_value) {
  if (read_dword(W("Software\\held"), W("v")) == 7u) return 0;
  posix::RegistryStoreState state = posix::registry_store_state();
  std::fprintf(stderr, "read under a write lock: %s (error %lu)\n", state.reason.c_str(),
               static_cast<unsigned long>(state.error));
  return 1;
}

// The first call of a process checks the store with a read, so it does not
// wait for another process's write transaction; nor does a store of an
// earlier version, which is upgraded with the first write instead.
TEST(RegistryStore, AFreshProcessReadsWhileAnotherHoldsTheWriteLock) {
  const std::string dir = test_dir();
  ScopedEnv env;
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "a store of version 1" : "a current store");
    const std::string path = dir + (earlier ? "/earlier.db" : "/current.db");
    env.set("PRNRELAY_REGISTRY", path.c_str());
    if (earlier) {
      make_version_1_store(path);
    } else {
      ASSERT_EQ(write_dword(W("Software\\held"), W("v"), 7), kOk);
    }
    Raw writer(path);
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    Process reader = Process::start_peer("read_held_value");
    // Held for as long as the reader runs: a reader that waited would be
    // killed here, the lock still held.
    EXPECT_EQ(reader.wait(std::chrono::seconds(60)), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ measured ] a fresh process's read under another's write lock: %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
    // Once the lock is gone, writes go on; the earlier store is upgraded by the first.
    EXPECT_EQ(write_dword(W("Software\\held"), W("w"), 8), kOk);
    EXPECT_EQ(read_dword(W("Software\\held"), W("v")), 7u);
    EXPECT_EQ(writer.integer("PRAGMA user_version"), kStoreVersion);
    EXPECT_EQ(writer.integer("PRAGMA application_id"), kOurMark);
  }
}

TEST(RegistryStore, AnEmptyFileBecomesAStoreAndAStoreOfVersion1IsKept) {
  const std::string dir = test_dir();
  ScopedEnv env;
  const std::string empty = dir + "/empty.db";
  ::close(::open(empty.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600));
  env.set("PRNRELAY_REGISTRY", empty.c_str());
  ASSERT_EQ(write_dword(W("Software\\new"), W("v"), 1), kOk);
  {
    Raw db(empty);
    EXPECT_EQ(db.integer("PRAGMA application_id"), kOurMark);
    EXPECT_EQ(db.integer("PRAGMA user_version"), kStoreVersion);
  }
  // An earlier store: read as it is, marked and upgraded when opened, its
  // keys and values kept; volatile keys then work in it too.
  const std::string earlier = dir + "/earlier.db";
  make_version_1_store(earlier);
  env.set("PRNRELAY_REGISTRY", earlier.c_str());
  EXPECT_EQ(read_dword(W("Software\\held"), W("v")), 7u);
  {
    Raw db(earlier);
    EXPECT_EQ(db.integer("PRAGMA application_id"), kOurMark);
    EXPECT_EQ(db.integer("PRAGMA user_version"), kStoreVersion);
  }
  HKEY key = nullptr;
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\held\\passing"), 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
            kOk);
  os::RegCloseKey(key);
  EXPECT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\held\\passing\\lasting"), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(read_dword(W("Software\\held"), W("v")), 7u);

  // An earlier prnrelay that opens it again sets version 1 once more; the
  // store is still ours, with the columns of later versions, and goes on working.
  env.set("PRNRELAY_REGISTRY", empty.c_str());
  EXPECT_EQ(read_dword(W("Software\\new"), W("v")), 1u);
  {
    Raw db(earlier);
    ASSERT_EQ(db.exec("PRAGMA user_version = 1"), SQLITE_OK);
  }
  env.set("PRNRELAY_REGISTRY", earlier.c_str());
  EXPECT_EQ(write_dword(W("Software\\held"), W("w"), 9), kOk);
  EXPECT_EQ(read_dword(W("Software\\held"), W("w")), 9u);
  ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\held\\passing\\more"), 0, nullptr,
                                REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            kOk);
  os::RegCloseKey(key);
  Raw db(earlier);
  EXPECT_EQ(db.integer("PRAGMA user_version"), kStoreVersion);
}

// A database that is not a store is left exactly as it is, by reads and
// writes alike, and the reason is kept for whoever asks.
TEST(RegistryStore, AnotherProgramsDatabaseIsLeftByteForByte) {
  const std::string dir = test_dir(), home = store_path();
  ScopedEnv env;
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a rollback-journal database", "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine')"},
      {"a write-ahead-log database", "PRAGMA journal_mode = WAL; CREATE TABLE notes(x); INSERT INTO notes VALUES('mine')"},
      {"one marked by another program", "PRAGMA application_id = 42; CREATE TABLE keys(x)"},
      {"one with our tables' names", "CREATE TABLE keys(id); CREATE TABLE vals(key); PRAGMA user_version = 1"},
      {"a header and nothing else", "PRAGMA user_version = 3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/foreign" + std::to_string(++n) + ".db";
    {
      Raw db(path);
      ASSERT_EQ(db.exec(c.sql), SQLITE_OK);
    }
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(side_files_of(path).empty());
    const std::string before = file_bytes(path);
    env.set("PRNRELAY_REGISTRY", path.c_str());
    expect_every_call_fails();
    EXPECT_NE(write_dword(W("Software\\x"), W("v"), 1), kOk);
    EXPECT_NE(read_dword(W("Software\\x"), W("v")), 1u);
    posix::RegistryStoreState state = posix::registry_store_state();
    EXPECT_FALSE(state.usable);
    EXPECT_EQ(state.path, path);
    EXPECT_EQ(state.error, static_cast<DWORD>(ERROR_NOT_REGISTRY_FILE));
    EXPECT_THAT(state.reason, ::testing::HasSubstr("another program's SQLite database"));
    env.set("PRNRELAY_REGISTRY", home.c_str());  // closes every connection to it
    EXPECT_EQ(write_dword(W("Software\\x"), W("v"), 1), kOk);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_TRUE(side_files_of(path).empty());
  }
}

// As the other user a test starts: a peer process that gives up root.
void become_someone_else() {
  if (::geteuid() != 0) return;  // not root: the test's own user cannot write the file either
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    _exit(100);
}

PRN_PEER(read_only_store) {
  become_someone_else();
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "read-only store: %s\n", what);
      failures++;
    }
  };
  check(read_dword(W("Software\\ro"), W("v")) == 7u, "the value reads");
  check(write_dword(W("Software\\ro"), W("v"), 8) == ERROR_ACCESS_DENIED, "a set is denied");
  check(write_dword(W("Software\\ro\\new"), W("v"), 8) == ERROR_ACCESS_DENIED, "a new key is denied");
  check(os::RegDeleteKeyW(HKEY_CURRENT_USER, WSTR("Software\\ro")) == ERROR_ACCESS_DENIED, "a delete is denied");
  check(read_dword(W("Software\\ro"), W("v")) == 7u, "the value is unchanged");
  posix::RegistryStoreState state = posix::registry_store_state();
  check(state.usable && state.read_only, "the store says it is read-only");
  return failures;
}

PRN_PEER(write_again) {
  become_someone_else();
  return write_dword(W("Software\\ro"), W("v"), 9) == kOk && read_dword(W("Software\\ro"), W("v")) == 9u ? 0 : 1;
}

// A directory of its own below /tmp, where another user may be given the
// store; removed at the end, also when a check ends the test early. Empty
// when it could not be made.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& tag) {
    std::string pattern = "/tmp/prnt-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    if (path.empty()) return;
    ::chmod(path.c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A store of version 2 (before classes and the order values were set in),
// holding Software\held with the values zeta, alpha and mid.
void make_version_2_store(const std::string& path) {
  make_version_1_store(path);
  Raw db(path);
  ASSERT_EQ(db.exec("DELETE FROM vals;"
                    "INSERT INTO vals VALUES(3, " + hex_name("zeta", true) + ", " + hex_name("zeta", false) +
                    ", 4, x'01000000');"
                    "INSERT INTO vals VALUES(3, " + hex_name("alpha", true) + ", " + hex_name("alpha", false) +
                    ", 4, x'02000000');"
                    "INSERT INTO vals VALUES(3, " + hex_name("mid", true) + ", " + hex_name("mid", false) +
                    ", 4, x'03000000');"
                    "ALTER TABLE keys ADD COLUMN volatile INTEGER NOT NULL DEFAULT 0;"
                    "PRAGMA application_id = 1347571282; PRAGMA user_version = 2;"),
            SQLITE_OK);
}

// The value names of Software\held in the order RegEnumValueW gives them.
std::string held_values() {
  HKEY key = nullptr;
  if (os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\held"), 0, KEY_READ, &key) != kOk) return "(no key)";
  std::string names;
  for (DWORD i = 0;; i++) {
    WCHAR name[64];
    DWORD n = 64;
    if (os::RegEnumValueW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != kOk) break;
    names += names.empty() ? "" : ",";
    for (DWORD j = 0; j < n; j++) names += static_cast<char>(name[j]);
  }
  DWORD values = 0, max_class = 99;
  LSTATUS info = os::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, &max_class, &values, nullptr,
                                      nullptr, nullptr, nullptr);
  os::RegCloseKey(key);
  if (info != kOk || values != std::count(names.begin(), names.end(), ',') + 1u) return names + " (info differs)";
  return names;
}

PRN_PEER(read_version_2_store) {
  become_someone_else();
  const std::string got = held_values();
  if (got == "alpha,mid,zeta" && read_dword(W("Software\\held"), W("zeta")) == 1u &&
      write_dword(W("Software\\held"), W("more"), 4) == ERROR_ACCESS_DENIED)
    return 0;
  std::fprintf(stderr, "read-only store of version 2: values %s\n", got.c_str());
  return 1;
}

// A store of version 2 keeps its values: read as it is where it may not be
// upgraded (read-only), then upgraded, its values first in the order they
// had (by name) and every value set later after them, in the order set.
TEST(RegistryStore, AStoreOfVersion2KeepsItsValuesAndThenTheOrderTheyAreSetIn) {
  const std::string home = store_path();
  ScopedEnv env;
  ScratchDir scratch("v2");
  ASSERT_FALSE(scratch.path.empty());
  const std::string dir = scratch.path, path = dir + "/registry.db";
  make_version_2_store(path);
  const bool root = ::geteuid() == 0;  // the reader is then another user (become_someone_else)
  if (root) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  env.set("PRNRELAY_REGISTRY", path.c_str());
  EXPECT_EQ(run_peer("read_version_2_store"), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (root) {  // ours again, with what the reader left there
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    for (const char* side : {"", "-wal", "-shm"}) (void)::chown((path + side).c_str(), 0, 0);
  }

  env.set("PRNRELAY_REGISTRY", home.c_str());
  ASSERT_EQ(write_dword(W("Software\\other"), W("v"), 1), kOk);
  env.set("PRNRELAY_REGISTRY", path.c_str());
  EXPECT_EQ(held_values(), "alpha,mid,zeta");
  EXPECT_EQ(read_dword(W("Software\\held"), W("mid")), 3u);
  ASSERT_EQ(write_dword(W("Software\\held"), W("new2"), 5), kOk);
  ASSERT_EQ(write_dword(W("Software\\held"), W("new1"), 6), kOk);
  ASSERT_EQ(write_dword(W("Software\\held"), W("ALPHA"), 7), kOk);  // set again: keeps its place
  EXPECT_EQ(held_values(), "alpha,mid,zeta,new2,new1");
  HKEY key = nullptr;
  ASSERT_EQ(os::RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\held"), 0, KEY_ALL_ACCESS, &key), kOk);
  EXPECT_EQ(os::RegDeleteValueW(key, WSTR("mid")), kOk);
  os::RegCloseKey(key);
  ASSERT_EQ(write_dword(W("Software\\held"), W("mid"), 8), kOk);  // a new value now: last
  EXPECT_EQ(held_values(), "alpha,zeta,new2,new1,mid");
  EXPECT_EQ(read_dword(W("Software\\held"), W("alpha")), 7u);
  Raw db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), kStoreVersion);
}

// A store its user may only read (mode 0400, or in a directory nobody may
// write, as on read-only media): read, never written. As root the checks
// run as another user, to whom the files then belong: root may write a 0400
// file.
TEST(RegistryStore, AStoreWeMayOnlyReadIsReadAndNotWritten) {
  const std::string home = store_path();
  ScopedEnv env;
  for (bool media : {false, true}) {
    SCOPED_TRACE(media ? "in a directory nobody may write" : "a 0400 file");
    ScratchDir scratch("ro");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path, path = dir + "/registry.db";
    env.set("PRNRELAY_REGISTRY", path.c_str());
    ASSERT_EQ(write_dword(W("Software\\ro"), W("v"), 7), kOk);
    env.set("PRNRELAY_REGISTRY", home.c_str());  // folds the log in and removes the side files
    ASSERT_EQ(write_dword(W("Software\\other"), W("v"), 1), kOk);
    ASSERT_EQ(side_files_of(path), std::vector<std::string>{});
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    if (media) {
      ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    }
    const std::string before = file_bytes(path);
    env.set("PRNRELAY_REGISTRY", path.c_str());
    EXPECT_EQ(run_peer("read_only_store"), 0);
    EXPECT_EQ(file_bytes(path), before);
    if (!media) {
      // Writable again: the side files the reader left with the file's mode
      // are given back to the writer.
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      EXPECT_EQ(run_peer("write_again"), 0);
    }
  }
}

TEST(RegistryStore, OnlyTheCurrentUserRootExists) {
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
    Opened o = open(root, W("Software"), KEY_READ);
    EXPECT_NE(o.status, kOk);
    EXPECT_EQ(o.key.get(), nullptr);
    EXPECT_NE(create(root, W("Software\\x")).status, kOk);
    EXPECT_NE(os::RegSetValueExW(root, WSTR("v"), 0, REG_BINARY, nullptr, 0), kOk);
  }
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, W("")).status, ERROR_ACCESS_DENIED);
}

// Rights as Windows checks them, which the tests under Wine cannot pin:
// creating below a key ignores the parent handle's rights (Wine's
// test_reg_create_key), the new key's handle has those asked for, and
// RegQueryInfoKeyW needs KEY_QUERY_VALUE.
TEST_F(RegistryTest, CreatingIgnoresTheParentsRightsAndInfoNeedsTheRightToQuery) {
  ASSERT_EQ(create(root(), W("Exists")).status, kOk);
  Opened reader = open(root(), W(""), KEY_READ);
  ASSERT_EQ(reader.status, kOk);
  Opened made = create(reader.key.get(), W("New"), KEY_QUERY_VALUE);
  EXPECT_EQ(made.status, kOk);
  EXPECT_EQ(open(root(), W("New")).status, kOk);
  EXPECT_EQ(os::RegSetValueExW(made.key.get(), WSTR("v"), 0, REG_BINARY, nullptr, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create(reader.key.get(), W("Exists")).status, kOk);

  Opened writer = open(root(), W(""), KEY_SET_VALUE);
  DWORD count = 0;
  EXPECT_EQ(os::RegQueryInfoKeyW(writer.key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace prn::test::reg

namespace prn::test::reg {
namespace {

// Another connection (another process, as far as SQLite's locks go) holds
// the store's write lock and does not let go: a write waits a bounded time
// in all, then fails with ERROR_BUSY; it never hangs on that lock.
TEST(RegistryStore, AWriteLockHeldElsewhereIsWaitedForABoundedTime) {
  ASSERT_EQ(write_dword(W("Software\\busy"), W("v"), 1), kOk);  // the store exists
  Raw holder(store_path());
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  std::atomic<bool> done{false};
  std::atomic<LSTATUS> result{kOk};
  std::thread writer([&] {
    result = write_dword(W("Software\\busy"), W("v"), 2);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(40))) << "the write came back";
  holder.exec("ROLLBACK");
  writer.join();
  EXPECT_EQ(result.load(), ERROR_BUSY);
  EXPECT_EQ(read_dword(W("Software\\busy"), W("v")), 1u);
}


// ---- The store's database calls failing (the POSIX seam, sys.h) ---------------

namespace seam = posix::sys::seam;
using seam::Syscall;

// Points the registry at a store of its own for one test; its path.
std::string own_store(ScopedEnv& env, const std::string& name) {
  const std::string path = test_dir() + "/" + name;
  env.set("PRNRELAY_REGISTRY", path.c_str());
  return path;
}

// Every step of a call that fails of itself, failed in turn with each error
// a step gives, the ROLLBACK that ends the call included: the call fails
// with an error, and the store goes on as before. A transaction left open
// would fail every later call of the process and, after a write, keep every
// other process from writing.
TEST(RegistryStore, AFailedStepLeavesNoTransactionOpen) {
  ScopedEnv env;
  const std::string path = own_store(env, "ended.db");
  ASSERT_EQ(write_dword(W("Software\\ended\\child"), W("v"), 1), kOk);
  struct Case {
    const char* what;
    std::function<LSTATUS()> call;
    LSTATUS result;
  };
  const Case cases[] = {
      {"a read: opening a key that is not there",
       [] { return open(HKEY_CURRENT_USER, W("Software\\ended\\missing"), KEY_READ).status; }, ERROR_FILE_NOT_FOUND},
      {"a write: deleting a key that has a subkey",
       [] { return os::RegDeleteKeyW(HKEY_CURRENT_USER, WSTR("Software\\ended")); }, ERROR_ACCESS_DENIED},
  };
  Raw other(path);
  DWORD written = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seam::count_calls();
    EXPECT_EQ(c.call(), c.result);
    const long steps = seam::calls_seen(Syscall::sqlite3_step);
    seam::disarm();
    ASSERT_GT(steps, 2) << "a transaction's begin, its statements and its end";
    for (int error : seam::errors(Syscall::sqlite3_step)) {
      for (long k = 1; k <= steps; k++) {
        SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps) + " fails with SQLite code " +
                     std::to_string(error));
        seam::arm(k, error, Syscall::sqlite3_step);
        const LSTATUS r = c.call();
        const bool fired = seam::fired();
        seam::disarm();
        EXPECT_TRUE(fired);
        EXPECT_NE(r, kOk);
        // Another process may write at once: no lock of ours is left.
        EXPECT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        other.exec("ROLLBACK");
        EXPECT_EQ(write_dword(W("Software\\ended\\child"), W("v"), ++written), kOk);
        EXPECT_EQ(read_dword(W("Software\\ended\\child"), W("v")), written);
        if (HasFailure()) return;
      }
    }
  }
}


// A query with each of its steps failing in turn: it gives the stored value,
// or fails and leaves the caller's buffer and size as they were (the
// settings layer hands its caller's buffer straight to the query).
TEST(RegistryStore, AFailedQueryLeavesTheBufferAsItWas) {
  ScopedEnv env;
  own_store(env, "queried.db");
  ASSERT_EQ(write_dword(W("Software\\queried"), W("v"), 0x01020304), kOk);
  Opened k = open(HKEY_CURRENT_USER, W("Software\\queried"), KEY_QUERY_VALUE);
  ASSERT_EQ(k.status, kOk);
  DWORD data = 0x5A5A5A5A, size = 4;
  auto query = [&] {
    data = 0x5A5A5A5A;
    size = 4;
    return os::RegQueryValueExW(k.key.get(), WSTR("v"), nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  };
  seam::count_calls();
  EXPECT_EQ(query(), kOk);
  const long steps = seam::calls_seen(Syscall::sqlite3_step);
  seam::disarm();
  for (int error : seam::errors(Syscall::sqlite3_step)) {
    for (long n = 1; n <= steps; n++) {
      SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps) + " fails with SQLite code " +
                   std::to_string(error));
      seam::arm(n, error, Syscall::sqlite3_step);
      const LSTATUS r = query();
      seam::disarm();
      if (r == kOk) {
        EXPECT_EQ(data, 0x01020304u);
        EXPECT_EQ(size, 4u);
      } else {
        EXPECT_EQ(data, 0x5A5A5A5Au) << "error " << r;
        EXPECT_EQ(size, 4u);
      }
    }
  }
}

}  // namespace
}  // namespace prn::test::reg
