#include "registry_store.h"
#include "owned.h"
#include "sys.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace prn::posix::reg {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kBusyRetries = 20;

// "PRNR": marks a file as our store, so that another program's database is
// never taken for one.
constexpr int64_t kApplicationId = 0x50524E52;
constexpr int64_t kVersion = 3;

struct Statement {
  const char* sql;
  int64_t since;  // the store version whose tables it needs first
};
constexpr Statement kStatements[] = {
#define PRN_STMT(name, since, sql) {sql, since},
#include "registry_statements.def"
#undef PRN_STMT
};

// The tables of version 1, as SQLite keeps their text: a file holding
// exactly these (and user_version 1) is a store of an earlier prnrelay that
// did not mark its files yet.
constexpr const char* kKeysTable =
    "CREATE TABLE keys( id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " fold BLOB NOT NULL, name BLOB NOT NULL, UNIQUE(parent, fold))";
constexpr const char* kValsTable =
    "CREATE TABLE vals( key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID";
constexpr const char* kRootRow = "INSERT INTO keys(id, parent, fold, name) VALUES(1, 0, x'', x'')";
// The columns later versions added to the tables of version 1. An earlier
// prnrelay sets user_version 1 again whenever it opens a store, so a store
// of "version 1" may have some of them already: each is added if missing.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* add;
};
constexpr AddedColumn kAddedColumns[] = {
    // Version 2: volatile keys, below which only volatile keys may be created.
    {"keys", "volatile", "ALTER TABLE keys ADD COLUMN volatile INTEGER NOT NULL DEFAULT 0"},
    // Version 3: the class a key was created with, and the order in which a
    // key's values were first set (the values of an older store keep 0, so
    // they come first, in the order of their names, as they did).
    {"keys", "class", "ALTER TABLE keys ADD COLUMN class BLOB NOT NULL DEFAULT x''"},
    {"vals", "seq", "ALTER TABLE vals ADD COLUMN seq INTEGER NOT NULL DEFAULT 0"},
};
constexpr const char* kValueOrder = "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq)";
constexpr const char* kMark = "PRAGMA application_id = 1347571282; PRAGMA user_version = 3";
static_assert(kApplicationId == 1347571282 && kVersion == 3, "kMark states both");

// What the file says of itself; a read, so it never waits for a writer.
constexpr const char* kHeader =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)";
constexpr const char* kHasColumn = "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2";
constexpr const char* kVersion1Tables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND"
    " ((name = 'keys' AND sql = ?1) OR (name = 'vals' AND sql = ?2))";

struct Header {
  int64_t application_id = 0, version = 0, objects = 0;
};

int read_header(sqlite3* db, Header* out) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, kHeader, -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sys::sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    *out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

bool has_version_1_tables(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, kVersion1Tables, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, kKeysTable, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, kValsTable, -1, SQLITE_STATIC);
    found = sys::sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 2;
  }
  sqlite3_finalize(st);
  return found;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Adds what the tables lack of the latest version; inside a write transaction.
int add_missing_columns(sqlite3* db) {
  for (const AddedColumn& c : kAddedColumns) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, kHasColumn, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, c.table, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, c.name, -1, SQLITE_STATIC);
      rc = sys::sqlite3_step(st);
    }
    const bool has = rc == SQLITE_ROW && sqlite3_column_int64(st, 0) > 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return rc;
    if (!has && (rc = exec(db, c.add)) != SQLITE_OK) return rc;
  }
  return exec(db, kValueOrder);
}

// lower_fold(fold): the order Wine gives subkeys, by their names in lower
// case, so that '_' and the other signs between 'Z' and 'a' come before the
// letters. A fold is the name in upper case (UTF-16BE); its ASCII capitals
// are turned back for the order (other letters keep their upper case).
void lower_fold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* in = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  auto* out = static_cast<unsigned char*>(sqlite3_malloc(n > 0 ? n : 1));
  if (!out) return sqlite3_result_error_nomem(ctx);
  if (n > 0) std::memcpy(out, in, static_cast<size_t>(n));
  for (int i = 0; i + 1 < n; i += 2)
    if (out[i] == 0 && out[i + 1] >= 'A' && out[i + 1] <= 'Z') out[i + 1] = static_cast<unsigned char>(out[i + 1] + 32);
  sqlite3_result_blob(ctx, out, n, sqlite3_free);
}

DWORD error_from_errno(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                   : static_cast<DWORD>(ERROR_CANTOPEN);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

// Creates the missing directories of a path, each 0700.
bool make_dirs(const std::string& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return sys::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What decides the store's location: PRNRELAY_REGISTRY, else XDG_DATA_HOME
// and HOME. One string, so that a change of any of them is seen cheaply.
void append_env(std::string* out, const char* name) {
  const char* v = std::getenv(name);
  if (v) *out += v;
  *out += '\x01';
}

// Why a path cannot be ours, in the words of registry_store_state().
struct Refusal {
  DWORD error = ERROR_SUCCESS;
  std::string path, reason;
  explicit operator bool() const { return error != ERROR_SUCCESS; }
};
Refusal refusal(DWORD error, const std::string& path, std::string reason) { return {error, path, std::move(reason)}; }
Refusal refusal_errno(const std::string& path, const char* doing) {
  int e = errno;
  return {error_from_errno(e), path, std::string(doing) + ": " + std::strerror(e)};
}

// The per-user default: $XDG_DATA_HOME/prnrelay, else ~/.local/share/prnrelay.
// Our own directory is kept 0700 and must belong to us.
Refusal default_path(std::string* path) {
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
    if (h.empty()) return refusal(ERROR_CANTOPEN, "~/.local/share/prnrelay", "has no home directory to live in");
    base = h + "/.local/share";
  }
  std::string dir = base + "/prnrelay";
  if (!make_dirs(dir)) return refusal_errno(dir, "cannot be created");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return refusal_errno(dir, "cannot be examined");
  if (!S_ISDIR(st.st_mode)) return refusal(ERROR_CANTOPEN, dir, "is not a directory");
  if (st.st_uid != ::geteuid())
    return refusal(ERROR_ACCESS_DENIED, dir, "belongs to another user (" + uid_text(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return refusal_errno(dir, "cannot be closed to others");
  *path = dir + "/registry.db";
  return {};
}

// Anyone who may write in the store's directory could put their own files
// where SQLite keeps its log. Only a sticky directory of root's (/tmp) is
// shared safely: there nobody can move our files, and the side files are
// checked to be ours.
Refusal check_directory(const std::string& store, const std::string& dir) {
  if (!make_dirs(dir)) return refusal_errno(store, "cannot be created");
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return refusal_errno(store, "cannot be reached");
  if (!S_ISDIR(st.st_mode)) return refusal(ERROR_CANTOPEN, store, "cannot be created: " + dir + " is not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return refusal(ERROR_ACCESS_DENIED, store,
                   "is in " + dir + ", which belongs to another user (" + uid_text(st.st_uid) + ")");
  const bool shared_tmp = (st.st_mode & S_ISVTX) && st.st_uid == 0;
  if ((st.st_mode & 022) && !shared_tmp)
    return refusal(ERROR_ACCESS_DENIED, store,
                   "is in " + dir + ", which other users may write to (mode " + octal(st.st_mode) + ")");
  return {};
}

// What the store's own file showed before SQLite touched it.
struct FileFacts {
  bool read_only = false;
  bool created = false;  // by this open: nobody's data is in it
  dev_t dev = 0;
  ino_t ino = 0;
  bool empty = false;
  unsigned char header[100] = {};  // the start of an SQLite file's first page
  bool sqlite = false;             // it starts as an SQLite file does
  uint32_t application_id = 0;
};

// Opens the store's file, creating it (exclusively, 0600) when missing, and
// checks it: ours, a plain file, closed to everyone else. A file we may only
// read is opened for reading.
Refusal check_file(const std::string& path, FileFacts* facts) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  unique_fd fd;
  for (int attempt = 0; !fd && attempt < 3; attempt++) {
    fd.reset(sys::open(path.c_str(), O_RDWR | kFlags));
    if (fd || errno != ENOENT) break;
    fd.reset(sys::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600));
    if (!fd && errno != EEXIST) return refusal_errno(path, "cannot be created");
    facts->created = fd.valid();
  }
  if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd.reset(sys::open(path.c_str(), O_RDONLY | kFlags));
    facts->read_only = true;
  }
  if (!fd) {
    if (errno == ELOOP) return refusal(ERROR_CANTOPEN, path, "is a symbolic link");
    if (errno == EISDIR) return refusal(ERROR_CANTOPEN, path, "is a directory");
    return refusal_errno(path, "cannot be opened");
  }
  struct stat st;
  Refusal r;
  if (::fstat(fd.get(), &st) != 0) {
    r = refusal_errno(path, "cannot be examined");
  } else if (!S_ISREG(st.st_mode)) {
    r = refusal(ERROR_CANTOPEN, path, "is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    r = refusal(ERROR_ACCESS_DENIED, path, "belongs to another user (" + uid_text(st.st_uid) + ")");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    r = refusal_errno(path, "cannot be closed to others");
  } else {
    facts->dev = st.st_dev;
    facts->ino = st.st_ino;
    facts->empty = st.st_size == 0;
    ssize_t n = ::pread(fd.get(), facts->header, sizeof facts->header, 0);
    static const char kMagic[] = "SQLite format 3";  // and its null: 16 bytes
    facts->sqlite = n == static_cast<ssize_t>(sizeof facts->header) && std::memcmp(facts->header, kMagic, 16) == 0;
    const unsigned char* id = facts->header + 68;
    facts->application_id = uint32_t{id[0]} << 24 | uint32_t{id[1]} << 16 | uint32_t{id[2]} << 8 | id[3];
  }
  return r;
}

// SQLite's side files take the passwords too (the log) or are played back
// into the store (a hot journal): each one there must be ours, a plain file
// and closed to everyone else. Checked before the store is made, so that a
// refused one leaves nothing behind. `unwritable`: ours, but left without
// our write permission by a reader.
Refusal check_side_files(const std::string& path, bool* has_log, std::vector<std::string>* unwritable) {
  *has_log = false;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    struct stat st;
    if (::lstat(side.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return refusal_errno(path, ("has a side file " + side + " that cannot be examined").c_str());
    }
    if (!S_ISREG(st.st_mode)) return refusal(ERROR_ACCESS_DENIED, path, "has a side file " + side + " that is not a regular file");
    if (st.st_uid != ::geteuid())
      return refusal(ERROR_ACCESS_DENIED, path,
                     "has a side file " + side + " that belongs to another user (" + uid_text(st.st_uid) + ")");
    if (st.st_mode & 077)
      return refusal(ERROR_ACCESS_DENIED, path,
                     "has a side file " + side + " that other users may open (mode " + octal(st.st_mode) + ")");
    if ((st.st_mode & 0600) != 0600) unwritable->push_back(side);
    if (suffix[1] == 'w') *has_log = true;
  }
  return {};
}

// Checking the side files before SQLite opens them leaves a gap: in a
// directory others may write to (a sticky /tmp), another user can create
// them in between, and SQLite would write every change into their file. So
// every open of the store's side files goes through this: an existing one is
// checked on the descriptor SQLite will use, a missing one is created by us,
// exclusively and closed to others. A refused one fails the open, and the
// store says why.
class SideFileGuard {
 public:
  static SideFileGuard& instance() {
    static SideFileGuard* g = new SideFileGuard;  // never destroyed: SQLite may open files during exit
    return *g;
  }
  // From now on, the side files of `store` (its directory by inode) are guarded.
  void guard(const std::string& store) {
    std::lock_guard lock(mutex_);
    install();
    struct stat st;
    const std::string dir = directory_of(store);
    dir_known_ = ::stat(dir.c_str(), &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    base_ = store.substr(store.find_last_of('/') + 1);
    refused_.clear();
  }
  // Why a side file was refused since the last time taken, or empty.
  std::string refusal(bool take) {
    std::lock_guard lock(mutex_);
    return take ? std::exchange(refused_, {}) : refused_;
  }

 private:
  using OpenFn = int (*)(const char*, int, int);

  void install() {
    if (installed_) return;
    installed_ = true;
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    real_open_ = reinterpret_cast<OpenFn>(vfs->xGetSystemCall(vfs, "open"));
    if (real_open_) vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open));
  }

  bool is_side_file(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash ? slash + 1 : path;
    bool named = false;
    for (const char* suffix : kSideSuffixes) named = named || name == base_ + suffix;
    if (!named || !dir_known_) return named;
    struct stat st;
    const std::string dir = slash ? std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : ".";
    return ::stat(dir.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  static int guarded_open(const char* path, int flags, int mode) {
    SideFileGuard& g = instance();
    OpenFn real = g.real_open_;
    bool side;
    {
      std::lock_guard lock(g.mutex_);
      side = g.is_side_file(path);
    }
    if (!side) return real(path, flags, mode);
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; attempt++) {
      fd = real(path, (flags & ~O_CREAT) | O_NOFOLLOW, mode);
      if (fd >= 0 || errno != ENOENT || !(flags & O_CREAT)) break;
      fd = real(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      if (errno == ELOOP) g.refuse(path, "that is not a regular file");
      return -1;
    }
    unique_fd checked(fd);
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
      why = "that cannot be examined";
    else if (!S_ISREG(st.st_mode))
      why = "that is not a regular file";
    else if (st.st_uid != ::geteuid())
      why = "that belongs to another user (" + uid_text(st.st_uid) + ")";
    else if (st.st_mode & 077)
      why = "that other users may open (mode " + octal(st.st_mode) + ")";
    if (why.empty()) return checked.release();  // SQLite's from here
    checked.reset();
    g.refuse(path, why);
    errno = EACCES;
    return -1;
  }

  void refuse(const char* path, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (refused_.empty()) refused_ = std::string("has a side file ") + path + " " + why;
  }

  static constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};
  std::mutex mutex_;
  bool installed_ = false;
  OpenFn real_open_ = nullptr;
  bool dir_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string base_;
  std::string refused_;
};

// A file: URI for SQLite, every byte outside the unreserved set escaped.
std::string uri_of(const std::string& path, const char* query) {
  std::string out = path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + query;
}

bool cannot_open(int rc) { return (rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY; }

}  // namespace

DWORD error_from(int rc) {
  DWORD e;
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
      e = ERROR_REGISTRY_CORRUPT;
      break;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
      e = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      e = ERROR_ACCESS_DENIED;
      break;
    case SQLITE_CANTOPEN:
      e = ERROR_CANTOPEN;
      break;
    default:
      e = ERROR_REGISTRY_IO_FAILED;
      break;
  }
  // While the store opens, the open itself takes the refusal (and undoes
  // what it made).
  const std::string side = SideFileGuard::instance().refusal(Store::instance().opened());
  if (!side.empty()) return Store::instance().failed(ERROR_ACCESS_DENIED, side);
  sqlite3* db = Store::instance().db();
  return Store::instance().failed(e, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Store& Store::instance() {
  static Store* store = new Store;  // never destroyed: keys may be used during exit
  return *store;
}

DWORD Store::failed(DWORD error, const std::string& reason) {
  state_.error = error;
  state_.reason = reason;
  return error;
}

DWORD Store::refuse(DWORD error, const std::string& reason) {
  close();
  state_.usable = false;
  return failed(error, reason);
}

bool Store::end_transaction() {
  if (!db_ || sqlite3_get_autocommit(db_)) return true;
  if (sqlite3_stmt* rollback = statement(Stmt::rollback)) {
    sys::sqlite3_step(rollback);
    sqlite3_reset(rollback);
  } else {
    exec(db_, "ROLLBACK");
  }
  if (sqlite3_get_autocommit(db_)) return true;
  close();
  return false;
}

void Store::close() {
  for (auto& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
  open_ = false;
  upgrade_pending_ = false;
}

// Connects. Until the file is known to be ours, a log that was there before
// must not be folded into it by the checkpoint SQLite makes on close (one
// that SQLite made itself is empty and removed on close).
DWORD Store::open_database(const std::string& path, bool read_only, bool immutable, bool keep_log) {
  close();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  int rc = sys::sqlite3_open_v2(uri_of(path, immutable ? "?immutable=1" : "").c_str(), &db_, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep_log ? 1 : 0, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    rc = exec(db_, "PRAGMA synchronous = NORMAL");  // a setting of this connection: nothing is written
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db_, "lower_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, lower_fold, nullptr, nullptr, nullptr);
  return rc;
}

DWORD Store::open(const std::string& env_path) {
  state_ = {};
  std::string path = env_path;
  Refusal r;
  if (path.empty()) r = default_path(&path);
  if (!r) r = check_directory(path, directory_of(path));
  bool has_log = false;
  std::vector<std::string> unwritable;
  if (!r) r = check_side_files(path, &has_log, &unwritable);
  FileFacts file;
  if (!r) r = check_file(path, &file);
  // A writer needs the side files a reader made (they take the store's mode).
  for (size_t i = 0; !r && !file.read_only && i < unwritable.size(); i++)
    if (::chmod(unwritable[i].c_str(), 0600) != 0) r = refusal_errno(path, ("cannot write its side file " + unwritable[i]).c_str());
  state_.path = r ? r.path : path;
  if (r) return refuse(r.error, r.reason);
  // What is plainly not ours is refused before SQLite may touch it.
  if (!file.empty && !file.sqlite) return refuse(ERROR_NOT_REGISTRY_FILE, "is not an SQLite database; left as it is");
  if (file.application_id != 0 && file.application_id != kApplicationId)
    return refuse(ERROR_NOT_REGISTRY_FILE, "is another program's SQLite database; left as it is");

  // A side file refused while SQLite opened it: nothing of ours went into
  // it; a store file this open made holds nothing of anyone's either, and goes.
  auto side_file_refused = [&]() -> DWORD {
    const std::string why = SideFileGuard::instance().refusal(true);
    if (why.empty()) return ERROR_SUCCESS;
    close();
    struct stat st;
    if (file.created && ::lstat(path.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino)
      ::unlink(path.c_str());
    return refuse(ERROR_ACCESS_DENIED, why);
  };
  SideFileGuard::instance().guard(path);

  // Read-write when the file allows it, else read-only; a reader that SQLite
  // cannot give the log's index (no directory it may write) reads the file
  // as it stands.
  Header header;
  bool read_only = file.read_only;
  int rc = SQLITE_CANTOPEN;
  for (int how = read_only ? 1 : 0; how < 3 && cannot_open(rc); how++) {
    read_only = how > 0;
    rc = open_database(path, read_only, how == 2, has_log);
    if (rc == SQLITE_OK) rc = read_header(db_, &header);
  }
  if (DWORD refused = side_file_refused()) return refused;
  if (rc != SQLITE_OK) {
    if ((rc & 0xFF) == SQLITE_NOTADB) return refuse(ERROR_NOT_REGISTRY_FILE, "is not an SQLite database; left as it is");
    DWORD e = error_from(rc);
    return refuse(e == kBusy ? static_cast<DWORD>(ERROR_BUSY) : e, "cannot be read: " + std::string(sqlite3_errstr(rc)));
  }

  DWORD e = ERROR_SUCCESS;
  if (header.application_id == kApplicationId) {
    if (header.version > kVersion)
      return refuse(ERROR_NOT_REGISTRY_FILE,
                    "was written by a newer prnrelay (store version " + std::to_string(header.version) + ")");
    if (header.version < 1) return refuse(ERROR_REGISTRY_CORRUPT, "is damaged (it has no store version)");
    if (header.version < kVersion) e = upgrade(false);
  } else if (header.application_id == 0 && header.version == 0 && header.objects == 0) {
    if (read_only) return refuse(ERROR_ACCESS_DENIED, "is empty and we may not write it");
    e = create_tables();
  } else if (header.application_id == 0 && header.version == 1 && has_version_1_tables(db_)) {
    e = upgrade(false);  // made by an earlier prnrelay, which did not mark its files
  } else {
    return refuse(ERROR_NOT_REGISTRY_FILE, "is another program's SQLite database; left as it is");
  }
  if (e == ERROR_SUCCESS) e = prepare_statements();
  if (DWORD refused = side_file_refused()) return refused;
  if (e != ERROR_SUCCESS) {
    std::string reason = state_.reason;
    return refuse(e == kBusy ? static_cast<DWORD>(ERROR_BUSY) : e, reason);
  }
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);  // ours: fold the log in on close
  state_ = {path, true, read_only, ERROR_SUCCESS, {}};
  if (read_only) state_.reason = "can only be read (we may not write it); changes are refused";
  open_ = true;
  return ERROR_SUCCESS;
}

// A new store: WAL with synchronous=NORMAL, so that a committed call survives
// a crash of the process and readers never wait for the writer; then the
// tables, in one transaction, unless another process made them meanwhile.
DWORD Store::create_tables() {
  for (int attempt = 0;; attempt++) {
    int rc = exec(db_, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = exec(db_, "BEGIN IMMEDIATE");
    Header now;
    if (rc == SQLITE_OK) rc = read_header(db_, &now);
    if (rc == SQLITE_OK && now.objects == 0) {
      rc = exec(db_, kKeysTable);
      if (rc == SQLITE_OK) rc = exec(db_, kValsTable);
      if (rc == SQLITE_OK) rc = exec(db_, kRootRow);
      if (rc == SQLITE_OK) rc = add_missing_columns(db_);
      if (rc == SQLITE_OK) rc = exec(db_, kMark);
    } else if (rc == SQLITE_OK && (now.application_id != kApplicationId || now.version != kVersion)) {
      exec(db_, "ROLLBACK");
      return failed(ERROR_NOT_REGISTRY_FILE, "was made into another database while we opened it");
    }
    if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
    if (rc == SQLITE_OK) return ERROR_SUCCESS;
    DWORD e = error_from(rc);
    if (!end_transaction()) return e == kBusy ? static_cast<DWORD>(ERROR_BUSY) : e;
    if (e != kBusy) return e;
    if (attempt == kBusyRetries) return failed(ERROR_BUSY, "stayed locked by another process");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Version 1 or 2 to 3 (and the mark an earlier prnrelay did not set). When
// opening it must not wait: a store that is busy or read-only is used as it
// is, and upgraded before the first write.
DWORD Store::upgrade(bool wait) {
  upgrade_pending_ = true;
  if (sqlite3_db_readonly(db_, "main") == 1) return wait ? failed(ERROR_ACCESS_DENIED, "can only be read") : ERROR_SUCCESS;
  if (!wait) sqlite3_busy_timeout(db_, 0);
  int rc = exec(db_, "BEGIN IMMEDIATE");
  if (!wait) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return wait ? error_from(rc) : ERROR_SUCCESS;
  rc = add_missing_columns(db_);
  if (rc == SQLITE_OK) rc = exec(db_, kMark);
  if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    DWORD e = error_from(rc);
    // Used as it is only when it is still open and out of the transaction.
    if (!end_transaction()) return e == kBusy ? static_cast<DWORD>(ERROR_BUSY) : e;
    return wait ? e : ERROR_SUCCESS;
  }
  upgrade_pending_ = false;
  return ERROR_SUCCESS;
}

DWORD Store::upgrade_before_write() {
  if (!upgrade_pending_) return ERROR_SUCCESS;
  DWORD e = upgrade(true);
  return e == ERROR_SUCCESS ? prepare_statements() : e;
}

DWORD Store::prepare_statements() {
  for (int i = 0; i < static_cast<int>(Stmt::count_); i++) {
    if (statements_[i]) continue;
    int rc = sqlite3_prepare_v3(db_, kStatements[i].sql, -1, SQLITE_PREPARE_PERSISTENT, &statements_[i], nullptr);
    if (rc == SQLITE_OK) continue;
    // An older store awaiting its upgrade: prepared once it is upgraded.
    if (upgrade_pending_ && kStatements[i].since > 1) continue;
    return failed(ERROR_REGISTRY_CORRUPT, std::string("does not hold the tables of a store: ") + sqlite3_errmsg(db_));
  }
  return ERROR_SUCCESS;
}

// Counts the forks this process came out of, so that ready() knows a child
// without a system call on every registry call.
namespace {
constinit std::atomic<unsigned> g_forks{0};
}  // namespace

DWORD Store::ready() {
  static const bool counting = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }) == 0;
  // A child made by fork() must not use its parent's connection: SQLite's
  // locks belong to the process that took them. The copy is left, not closed.
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (!counting || forks != forks_seen_) {
    if (db_) {
      db_ = nullptr;
      for (auto& st : statements_) st = nullptr;
      open_ = false;
    }
    forks_seen_ = forks;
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
  Store& store = Store::instance();
  // An earlier step of this call may have had to close the connection (see
  // end_transaction): the same store is opened again, its keys as they were.
  if (!store.opened()) {
    const uint64_t epoch = store.epoch();
    if (DWORD e = store.ready()) return e;
    if (store.epoch() != epoch) return ERROR_KEY_DELETED;
  }
  // A lock that another process keeps is waited for kBusyTimeoutMs in all,
  // over every retry: a registry call must not hang on someone else's lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  struct Restore {
    Store& store;
    bool changed = false;
    ~Restore() {
      if (changed && store.db()) sqlite3_busy_timeout(store.db(), kBusyTimeoutMs);
    }
  } restore{store};
  for (int attempt = 0;; attempt++) {
    if (attempt > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return store.failed(ERROR_BUSY, "stayed locked by another process");
      sqlite3_busy_timeout(store.db(), static_cast<int>(left.count()));
      restore.changed = true;
    }
    DWORD e = write ? store.upgrade_before_write() : static_cast<DWORD>(ERROR_SUCCESS);
    if (e == ERROR_SUCCESS) e = Use(write ? Stmt::begin_write : Stmt::begin_read).exec();
    if (e == ERROR_SUCCESS) {
      e = thunk(context);
      // Also the end of a deferred transaction decides: a single statement
      // that writes runs in one, and is not done until it commits. One that
      // wrote nothing has what it read when its statements are done: failing
      // to end it loses nothing (the rollback below ends it).
      if (e == ERROR_SUCCESS) {
        const bool wrote = sqlite3_txn_state(store.db(), nullptr) == SQLITE_TXN_WRITE;
        e = Use(Stmt::commit).exec();
        if (!wrote) e = ERROR_SUCCESS;
      }
    }
    // A closed connection is not retried on: the next call opens it again.
    if (!store.end_transaction()) return e == kBusy ? store.failed(ERROR_BUSY, "could not end a transaction") : e;
    if (e != kBusy) return e;
    if (attempt == kBusyRetries) return store.failed(ERROR_BUSY, "stayed locked by another process");
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
  }
}

}  // namespace prn::posix::reg

namespace prn::posix {

RegistryStoreState registry_store_state() {
  reg::Store& store = reg::Store::instance();
  std::lock_guard lock(store.mutex());
  store.ready();
  return store.state();
}

}  // namespace prn::posix
