// What the store's own file says of itself, read beside the store.
#pragma once

#include <sqlite3.h>

#include <string>

namespace prn::test {

// "ok", or what PRAGMA integrity_check found; "cannot open" when the file
// does not open. vfs: the SQLite VFS to read it through (null: the default).
inline std::string integrity_of(const char* path, const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, vfs) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace prn::test
