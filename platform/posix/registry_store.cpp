#include "registry_store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace prn::posix::reg {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kBusyRetries = 20;

constexpr const char* kSql[] = {
    // begin_write, commit, rollback
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // find_key
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    // key_exists
    "SELECT 1 FROM keys WHERE id = ?1",
    // insert_key
    "INSERT INTO keys(parent, fold, name) VALUES(?1, ?2, ?3)",
    // get_value
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    // set_value: nothing is stored below a key that is gone
    "INSERT INTO vals(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS(SELECT 1 FROM keys WHERE id = ?1) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    // delete_value
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    // has_child
    "SELECT EXISTS(SELECT 1 FROM keys WHERE parent = ?1)",
    // delete_values_of
    "DELETE FROM vals WHERE key = ?1",
    // delete_key
    "DELETE FROM keys WHERE id = ?1",
    // enum_key
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    // enum_value
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    // key_info: exists, subkeys, longest subkey name, values, longest value name, longest data
    "SELECT EXISTS(SELECT 1 FROM keys WHERE id = ?1),"
    " (SELECT count(*) FROM keys WHERE parent = ?1),"
    " (SELECT coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1),"
    " (SELECT count(*) FROM vals WHERE key = ?1),"
    " (SELECT coalesce(max(length(name)), 0) FROM vals WHERE key = ?1),"
    " (SELECT coalesce(max(length(data)), 0) FROM vals WHERE key = ?1)",
};
static_assert(sizeof kSql / sizeof kSql[0] == static_cast<size_t>(Stmt::count_));

constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " fold BLOB NOT NULL, name BLOB NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, fold, name) VALUES(1, 0, x'', x'');"
    "PRAGMA user_version = 1;"
    "COMMIT;";

DWORD error_from_errno(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                   : static_cast<DWORD>(ERROR_CANTOPEN);
}

// Creates the missing directories of a path, each 0700.
bool make_dirs(const std::string& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Says once per path why a store is refused (called under the store lock).
void say(const std::string& path, const char* why) {
  static std::string* said = new std::string;
  if (*said == path) return;
  *said = path;
  std::fprintf(stderr, "prnrelay: registry store %s %s; refused\n", path.c_str(), why);
}

// What decides the store's location: PRNRELAY_REGISTRY, else XDG_DATA_HOME
// and HOME. One string, so that a change of any of them is seen cheaply.
void append_env(std::string* out, const char* name) {
  const char* v = std::getenv(name);
  if (v) *out += v;
  *out += '\x01';
}

// The per-user default: $XDG_DATA_HOME/prnrelay, else ~/.local/share/prnrelay.
// Our own directory is kept 0700 and must belong to us.
DWORD default_path(std::string* path) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] == '/' ? home : "";
    if (h.empty()) {
      struct passwd pw, *found = nullptr;
      char buf[4096];
      if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        h = found->pw_dir;
    }
    if (h.empty()) return ERROR_CANTOPEN;
    base = h + "/.local/share";
  }
  std::string dir = base + "/prnrelay";
  if (!make_dirs(dir)) return error_from_errno(errno);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return error_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return say(dir, "is not a directory"), ERROR_CANTOPEN;
  if (st.st_uid != ::geteuid()) return say(dir, "belongs to another user"), ERROR_ACCESS_DENIED;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return error_from_errno(errno);
  *path = dir + "/registry.db";
  return ERROR_SUCCESS;
}

// Creates the file 0600 or checks the one there: ours, a plain file, and
// closed to everyone else.
DWORD prepare_file(const std::string& path) {
  std::string dir = parent_of(path);
  if (!dir.empty() && !make_dirs(dir)) return error_from_errno(errno);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error_from_errno(errno);
  struct stat st;
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = error_from_errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    say(path, "is not a regular file");
    result = ERROR_CANTOPEN;
  } else if (st.st_uid != ::geteuid()) {
    say(path, "belongs to another user");
    result = ERROR_ACCESS_DENIED;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    result = error_from_errno(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

DWORD error_from(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kBusy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // a statement that does not fit the tables found
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

Store& Store::instance() {
  static Store* store = new Store;  // never destroyed: keys may be used during exit
  return *store;
}

void Store::close() {
  for (auto& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
  open_ = false;
}

DWORD Store::open(const char* env_path) {
  std::string path = env_path;
  DWORD e = path.empty() ? default_path(&path) : ERROR_SUCCESS;
  if (e == ERROR_SUCCESS) e = prepare_file(path);
  if (e != ERROR_SUCCESS) return e;

  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) return close(), error_from(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL with synchronous=NORMAL: a committed call survives a crash of the
  // process, and readers never wait for the writer.
  for (int attempt = 0;; attempt++) {
    rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (error_from(rc) != kBusy || attempt == kBusyRetries) return close(), error_from(rc) == kBusy ? ERROR_BUSY : error_from(rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < static_cast<int>(Stmt::count_); i++) {
    rc = sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i], nullptr);
    if (rc != SQLITE_OK) return close(), ERROR_REGISTRY_CORRUPT;
  }
  open_ = true;
  return ERROR_SUCCESS;
}

DWORD Store::ready() {
  // A child made by fork() must not use its parent's connection: SQLite's
  // locks belong to the process that took them. The copy is left, not closed.
  pid_t pid = ::getpid();
  if (pid != pid_) {
    if (db_) {
      db_ = nullptr;
      for (auto& st : statements_) st = nullptr;
      open_ = false;
    }
    pid_ = pid;
  }
  where_now_.clear();
  append_env(&where_now_, "PRNRELAY_REGISTRY");
  const char* env = std::getenv("PRNRELAY_REGISTRY");
  if (!env || !env[0]) {
    append_env(&where_now_, "XDG_DATA_HOME");
    append_env(&where_now_, "HOME");
  }
  bool same = where_now_ == where_;
  if (same && open_) return ERROR_SUCCESS;
  if (!same) {
    where_.swap(where_now_);
    epoch_++;
  }
  // A store that could not be opened is tried again on the next call.
  close();
  return open(env && env[0] ? env : "");
}

DWORD run_impl(bool write, DWORD (*thunk)(void*), void* context) {
  for (int attempt = 0;; attempt++) {
    DWORD e = ERROR_SUCCESS;
    if (write) e = Use(Stmt::begin_write).exec();
    if (e == ERROR_SUCCESS) {
      e = thunk(context);
      if (write) {
        if (e == ERROR_SUCCESS) e = Use(Stmt::commit).exec();
        if (e != ERROR_SUCCESS && !sqlite3_get_autocommit(Store::instance().db())) Use(Stmt::rollback).exec();
      }
    }
    if (e != kBusy) return e;
    if (attempt == kBusyRetries) return ERROR_BUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
  }
}

}  // namespace prn::posix::reg
