// What a settings getter or setter costs the store at the least: the very
// statements the operation runs, taken from the store while it runs once,
// replayed in one transaction on the store's own connection. The operation
// makes several registry calls, each a transaction of its own; this floor
// is what one transaction for all of them would cost.
#include "bench/support.h"

#include "registry_store.h"
#include "settings/settings.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace prn::bench {
namespace {

namespace reg = posix::reg;

// The statements an operation ran, with their values bound in, in order;
// the store's own transaction statements left out.
struct Recording {
  std::vector<std::string> sql;
  bool writes = false;
};

int record_statement(unsigned, void* context, void* p, void*) {
  auto* rec = static_cast<Recording*>(context);
  auto* st = static_cast<sqlite3_stmt*>(p);
  reg::Store& store = reg::Store::instance();
  for (reg::Stmt own : {reg::Stmt::begin_write, reg::Stmt::begin_read, reg::Stmt::commit, reg::Stmt::rollback})
    if (st == store.statement(own)) return 0;
  char* sql = sqlite3_expanded_sql(st);
  if (sql && sql[0] != '-') {  // "--": a trigger's, run by its statement
    rec->sql.emplace_back(sql);
    rec->writes |= !sqlite3_stmt_readonly(st);
  }
  sqlite3_free(sql);
  return 0;
}

template <class Fn>
bool record(Fn operation, Recording* rec) {
  if (!operation()) return false;  // opens the store; the recording is of a call like every later one
  reg::Store& store = reg::Store::instance();
  {
    std::lock_guard lock(store.mutex());
    sqlite3_trace_v2(store.db(), SQLITE_TRACE_STMT, record_statement, rec);
  }
  bool ok = operation();
  std::lock_guard lock(store.mutex());
  sqlite3_trace_v2(store.db(), 0, nullptr, nullptr);
  return ok && !rec->sql.empty();
}

bool step_all(sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    (void)sqlite3_column_blob(st, sqlite3_column_count(st) - 1);  // the store reads what it selects
  }
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

template <class Fn>
void replay(benchmark::State& state, Fn operation) {
  Recording rec;
  if (!record(operation, &rec)) return state.SkipWithError("the operation failed");
  reg::Store& store = reg::Store::instance();
  std::lock_guard lock(store.mutex());
  std::vector<sqlite3_stmt*> prepared;
  auto finalize = [&] {
    for (sqlite3_stmt* st : prepared) sqlite3_finalize(st);
  };
  for (const std::string& sql : rec.sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(store.db(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      finalize();
      return state.SkipWithError("a statement did not prepare");
    }
    prepared.push_back(st);
  }
  sqlite3_stmt* begin = store.statement(rec.writes ? reg::Stmt::begin_write : reg::Stmt::begin_read);
  sqlite3_stmt* commit = store.statement(reg::Stmt::commit);
  bool ok = true;
  for (auto _ : state) {
    ok &= step_all(begin);
    for (sqlite3_stmt* st : prepared) ok &= step_all(st);
    ok &= step_all(commit);
  }
  finalize();
  state.counters["statements"] = static_cast<double>(rec.sql.size());
  if (!ok) state.SkipWithError("a statement failed");
}

// The printer and values of settings_bench.cpp's figures.
DriverDevMode printer_record() {
  static const DriverDevMode r = [] {
    DriverDevMode d{};
    wstring name = unique_name("settings-txn");
    for (size_t i = 0; i < name.size() && i < 31; i++) {
      d.bytes[2 * i] = static_cast<unsigned char>(name[i]);
      d.bytes[2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
    }
    SetPdfDocumentTitle(&d, WSTR("Quarterly report"));
    SetPdfUserPassword(&d, WSTR("secret"));
    SetPdfJpegQuality(&d, 77);
    SetOpenOutputFolder(&d, 1);
    SetDefaultSaveAsDword(&d, 0, 1234);
    return d;
  }();
  return r;
}

template <int (*Get)(const DriverDevMode*, WCHAR*, DWORD*)>
bool get_text() {
  DriverDevMode r = printer_record();
  WCHAR buf[260];
  DWORD size = sizeof buf;
  return Get(&r, buf, &size) == 1;
}

struct Operation {
  const char* name;
  bool (*run)();
};
const Operation kOperations[] = {
    {"Get_Text", get_text<GetPdfDocumentTitle>},
    {"Get_Password", get_text<GetPdfUserPassword>},
    {"Get_Number",
     [] {
       DriverDevMode r = printer_record();
       int32_t v = 0;
       return GetPdfJpegQuality(&r, &v) == 1 && v == 77;
     }},
    {"Get_Switch",
     [] {
       DriverDevMode r = printer_record();
       return GetOpenOutputFolder(&r) == 1;
     }},
    {"Get_Dword",
     [] {
       DriverDevMode r = printer_record();
       DWORD v = 0;
       return GetDefaultSaveAsDword(&r, 0, &v) == 1 && v == 1234;
     }},
    {"Set_Text",
     [] {
       DriverDevMode r = printer_record();
       return SetPdfDocumentTitle(&r, WSTR("Quarterly report")) == 1;
     }},
    {"Set_Password",
     [] {
       DriverDevMode r = printer_record();
       return SetPdfUserPassword(&r, WSTR("secret")) == 1;
     }},
    {"Set_Number",
     [] {
       DriverDevMode r = printer_record();
       return SetPdfJpegQuality(&r, 77) == 1;
     }},
    {"Set_Switch",
     [] {
       DriverDevMode r = printer_record();
       return SetOpenOutputFolder(&r, 1) == 1;
     }},
    {"Set_Dword",
     [] {
       DriverDevMode r = printer_record();
       return SetDefaultSaveAsDword(&r, 0, 1234) == 1;
     }},
};

[[maybe_unused]] const bool registered = [] {
  for (const Operation& op : kOperations)
    benchmark::RegisterBenchmark((std::string("BM_Floor_SettingsTxn") + op.name).c_str(),
                                 [&op](benchmark::State& s) { replay(s, op.run); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace prn::bench
