// The SQLite database behind the POSIX registry: where it lives, opening it,
// its schema, the prepared statements and the retry rules. registry.cpp holds
// the Win32 semantics on top.
//
// Layout: keys(id, parent, fold, name, volatile, class), vals(key, fold,
// name, type, data, seq). `name` is the name as written (UTF-16LE), `fold`
// its upper-cased form (UTF-16BE, so that blobs sort as code units), unique
// per parent or key; `class` the class a key was created with (UTF-16LE);
// `seq` orders a key's values as they were first set. The root
// (HKEY_CURRENT_USER) is key 1. Ids are never reused, so a handle of a
// deleted key can never reach a later key.
//
// Our files carry the application id kApplicationId; user_version 2 added
// the volatile column to the tables of version 1, user_version 3 the class
// and seq columns.
#pragma once

#include "registry_problem.h"
#include "sys.h"
#include "win32api.h"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace prn::posix::reg {

using KeyId = int64_t;
constexpr KeyId kRootKey = 1;

// Returned by an operation that met a lock it could not wait out; run()
// repeats such an operation.
constexpr DWORD kBusy = 0xFFFFFFF0u;

enum class Stmt : uint8_t {
#define PRN_STMT(name, since, sql) name,
#include "registry_statements.def"
#undef PRN_STMT
  count_
};

// The store of this process: one connection, used under mutex(). Every
// member below except mutex() expects the caller to hold it.
class Store {
 public:
  static Store& instance();
  std::mutex& mutex() { return mutex_; }

  // Makes sure the store that the environment names is open, reopening when
  // PRNRELAY_REGISTRY (or, without it, XDG_DATA_HOME or HOME) changed since
  // the last call.
  DWORD ready();
  bool opened() const { return open_; }
  // Changes whenever another store is opened; handles remember it.
  uint64_t epoch() const { return epoch_; }

  // The prepared statement, reset and ready for binding.
  sqlite3_stmt* statement(Stmt s) { return statements_[static_cast<int>(s)]; }
  // `s`, or `older` (its form for an older store) while the store awaits its upgrade.
  Stmt newest(Stmt s, Stmt older) const { return statements_[static_cast<int>(s)] ? s : older; }
  sqlite3* db() { return db_; }

  // Ends the transaction that a failed step left open, if any. A connection
  // whose ROLLBACK fails too would refuse every later BEGIN, and after a
  // write keep every other process from writing: it is closed instead
  // (closing rolls back) and the next call opens the store again. False when
  // it was closed.
  bool end_transaction();

  // An older store takes the columns of the latest version in a transaction
  // of its own before its first write; false when it still has to and could not.
  DWORD upgrade_before_write();

  // What became of the last open, and the last failure of a call since.
  const RegistryStoreState& state() const { return state_; }
  // Keeps a failure of the database for state(); returns `error`.
  DWORD failed(DWORD error, const std::string& reason);

 private:
  void close();
  DWORD open(const std::string& env_path);
  DWORD open_database(const std::string& path, bool read_only, bool immutable, bool keep_log);
  DWORD create_tables();
  DWORD upgrade(bool wait);
  DWORD prepare_statements();
  DWORD refuse(DWORD error, const std::string& reason);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[static_cast<int>(Stmt::count_)] = {};
  std::string where_;      // the variables that locate the store, as last seen
  std::string where_now_;  // kept to spare an allocation per call
  bool open_ = false;
  bool upgrade_pending_ = false;
  uint64_t epoch_ = 0;
  unsigned forks_seen_ = 0;  // the process that opened db_, as a count of forks (see ready())
  RegistryStoreState state_;
};

// A Windows error for an SQLite result (kBusy for the lock conflicts). A
// failure of the database itself is kept for registry_store_state().
DWORD error_from(int rc);

// One use of a prepared statement: binds, steps, and resets on the way out.
class Use {
 public:
  explicit Use(Stmt s) : st_(Store::instance().statement(s)) {}
  ~Use() { sqlite3_reset(st_); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // A zero-length blob is bound as one, never as NULL.
  Use& bind(int i, const void* p, size_t n) {
    static const char empty = 0;
    sqlite3_bind_blob64(st_, i, n ? p : &empty, n, SQLITE_STATIC);
    return *this;
  }
  int step() { return sys::sqlite3_step(st_); }
  // Steps a statement that returns no rows; a Windows error.
  DWORD exec() {
    int rc = step();
    return rc == SQLITE_DONE ? static_cast<DWORD>(ERROR_SUCCESS) : error_from(rc);
  }
  int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
  const BYTE* blob(int col) { return static_cast<const BYTE*>(sqlite3_column_blob(st_, col)); }
  size_t bytes(int col) { return static_cast<size_t>(sqlite3_column_bytes(st_, col)); }

 private:
  sqlite3_stmt* st_;
};

// Runs one operation of the registry. A writing operation runs inside one
// write transaction (committed when it returns ERROR_SUCCESS, else rolled
// back); any other (reads, and single statements that write) inside one
// deferred transaction, so that its statements take the log's read lock
// once and see one state of the store; its result includes the commit. Lock conflicts that outlast the busy
// time-out are retried a few times before they become ERROR_BUSY.
DWORD run_impl(bool write, DWORD (*thunk)(void*), void* context);
template <typename F>
DWORD run(bool write, F&& operation) {
  using G = std::remove_reference_t<F>;
  auto thunk = [](void* c) -> DWORD { return (*static_cast<G*>(c))(); };
  return run_impl(write, thunk, const_cast<void*>(static_cast<const void*>(&operation)));
}

}  // namespace prn::posix::reg
