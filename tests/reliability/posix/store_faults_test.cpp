// The native registry store with its database failing underneath: a VFS
// that passes everything to SQLite's own, except that it can fail the k-th
// open, read, write, sync, truncate, size query or shared-memory map. Each
// registry call is counted, then rerun with each of those failing in turn:
// it succeeds with its whole effect or fails with an error and no effect, a
// failed read is never taken for a missing value, the file passes
// integrity_check, and the store goes on working.
#include "../faults.h"
#include "store_check.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace prn::test {
namespace {

// ---- The failing VFS -----------------------------------------------------------
std::atomic<long> g_points{0};
// The 1-based number of the point to fail. hit() increments before it compares, so 0 matches
// nothing and a run with 0 only counts.
std::atomic<long> g_fail_at{0};
// On only while the call under test runs, so the I/O of preparing and checking is neither counted
// nor failed.
std::atomic<bool> g_counting{false};
// Tells sweep() whether the chosen point was reached, since a rerun may do less I/O than the
// counted run did.
std::atomic<bool> g_fired{false};
sqlite3_vfs* g_real = nullptr;

// Counts one fault point; true when it is the one to fail.
bool hit() {
  if (!g_counting.load()) return false;
  long n = ++g_points;
  // Equality, not "at least": with g_fail_at at 3 the third point fails and the fourth passes
  // again, so SQLite can roll back and later calls can work.
  if (n != g_fail_at.load()) return false;
  g_fired = true;
  return true;
}

// SQLite allocates szOsFile bytes per file and sees only the sqlite3_file at the front, so base
// has to stay the first member. The real VFS's own file object lies directly behind this struct,
// in the extra bytes fault_vfs() asks for.
struct File {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Close, like the lock calls below, has no fault point.
int x_close(sqlite3_file* f) {
  int rc = of(f)->real()->pMethods->xClose(of(f)->real());
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  // The fault returns before the real method runs, so a failed operation leaves the file as it
  // was; write, truncate and sync do the same.
  if (hit()) return SQLITE_IOERR_READ;
  return of(f)->real()->pMethods->xRead(of(f)->real(), p, n, at);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  if (hit()) return SQLITE_IOERR_WRITE;
  return of(f)->real()->pMethods->xWrite(of(f)->real(), p, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (hit()) return SQLITE_IOERR_TRUNCATE;
  return of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (hit()) return SQLITE_IOERR_FSYNC;
  return of(f)->real()->pMethods->xSync(of(f)->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (hit()) return SQLITE_IOERR_FSTAT;
  return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
}
int x_lock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); }
int x_unlock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), l); }
int x_check_lock(sqlite3_file* f, int* out) {
  return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
}
int x_control(sqlite3_file* f, int op, void* arg) {
  return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
}
int x_sector(sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); }
int x_device(sqlite3_file* f) { return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real()); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  // Shared memory holds the index of the write-ahead log, so this point matters only for a store
  // in WAL mode.
  if (hit()) return SQLITE_IOERR_SHMMAP;
  return of(f)->real()->pMethods->xShmMap(of(f)->real(), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int del) { return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return of(f)->real()->pMethods->xFetch(of(f)->real(), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return of(f)->real()->pMethods->xUnfetch(of(f)->real(), at, p);
}

// The leading 3 is the interface version: SQLite looks at the shared-memory methods from version 2
// on and at xFetch and xUnfetch from version 3 on. The order is that of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {3,       x_close,       x_read,       x_write,      x_truncate,
                                     x_sync,  x_file_size,   x_lock,       x_unlock,     x_check_lock,
                                     x_control, x_sector,    x_device,     x_shm_map,    x_shm_lock,
                                     x_shm_barrier, x_shm_unmap, x_fetch,  x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  // SQLite calls xClose after a failed open too if pMethods is set. Null here means an injected
  // failure, which has no real file behind it, is not closed.
  file->base.pMethods = nullptr;
  if (hit()) return SQLITE_CANTOPEN;
  int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
  // Follows the real VFS's choice rather than rc: if it set its methods, even on failure, SQLite
  // must close the file, and x_close passes that on.
  if (file->real()->pMethods) file->base.pMethods = &kMethods;
  return rc;
}

// A copy of the default VFS with its own name, file size and xOpen; what is not replaced, such as
// deleting files, runs the original functions without a fault point. The default has to be looked
// up before this one is registered as default, or g_real would be the wrapper itself.
sqlite3_vfs* fault_vfs() {
  static sqlite3_vfs vfs = [] {
    g_real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *g_real;
    v.zName = "prn-faults";
    // Room for both objects: the wrapper first, then as many bytes as the real VFS needs.
    v.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    v.xOpen = x_open;
    v.pNext = nullptr;
    return v;
  }();
  return &vfs;
}

// ---- The store, seen from beside it ----------------------------------------------
std::string integrity() { return integrity_of(std::getenv("PRNRELAY_REGISTRY"), g_real->zName); }

const WCHAR* kKey = WSTR("Store Faults\\key");
// A child of kKey, so creating and deleting it leaves the values of kKey alone.
const WCHAR* kNewKey = WSTR("Store Faults\\key\\new one");

struct Value {
  LSTATUS status = ERROR_SUCCESS;
  std::string text;
  bool operator==(const Value&) const = default;
};
void PrintTo(const Value& v, std::ostream* os) { *os << "{status " << v.status << ", \"" << v.text << "\"}"; }

// A missing key and a missing value both come back as ERROR_FILE_NOT_FOUND; text is filled only on
// success.
Value query(const WCHAR* name) {
  Value v;
  HKEY key = nullptr;
  v.status = os::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key);
  if (v.status != ERROR_SUCCESS) return v;
  char data[64] = {};
  DWORD size = sizeof data - 1;
  v.status = os::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  // Uses the returned size, because put() stores the text without its null: "first" is 5 bytes.
  if (v.status == ERROR_SUCCESS) v.text.assign(data, size);
  os::RegCloseKey(key);
  return v;
}

// Two registry calls in one, so a sweep over it also fails the I/O of opening or creating the key.
LSTATUS put(const WCHAR* name, const char* text) {
  HKEY key = nullptr;
  LSTATUS r = os::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return r;
  r = os::RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text)));
  os::RegCloseKey(key);
  return r;
}

// Any error reads as absent, so this is meaningful only while no faults are being injected.
bool exists(const WCHAR* path) {
  HKEY key = nullptr;
  LSTATUS r = os::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key);
  if (r == ERROR_SUCCESS) os::RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the VFS is registered once per process. The 1 makes it the default, which SQLite
    // uses for connections that name no VFS; integrity() names the real one to stay clear of the
    // faults.
    static bool registered = sqlite3_vfs_register(fault_vfs(), 1) == SQLITE_OK;
    ASSERT_TRUE(registered);
    base_ = OpenResources::now();
  }
  // Stops the injection even if an exception left sweep() midway.
  void TearDown() override { g_counting = false; }

  // Counts the I/O of one call, then fails each point in turn.
  long sweep(const char* what, const std::function<void()>& prepare, const std::function<LSTATUS()>& run,
             const std::function<void(LSTATUS)>& check) {
    SCOPED_TRACE(what);
    // Runs before counting starts and again before every rerun, since the previous run may have
    // changed the state.
    prepare();
    g_points = 0;
    g_fail_at = 0;
    g_counting = true;
    LSTATUS r = run();
    g_counting = false;
    // Saved because the reruns reset g_points. With 7 points counted, the call runs 8 times in
    // all: once whole, then with points 1 to 7 failing.
    const long points = g_points;
    EXPECT_EQ(r, ERROR_SUCCESS);
    check(r);
    for (long k = 1; k <= points; k++) {
      SCOPED_TRACE("I/O point " + std::to_string(k) + " of " + std::to_string(points) + " fails");
      prepare();
      g_points = 0;
      g_fired = false;
      g_fail_at = k;
      g_counting = true;
      r = run();
      g_counting = false;
      // A fault that fired may end in an error or be absorbed by SQLite, so either result is
      // accepted and check() judges the effect. Without a fault there is no excuse for an error.
      if (!g_fired) { EXPECT_EQ(r, ERROR_SUCCESS); }
      // With injection off, this reads the state really stored and also shows that the store still
      // works after the fault.
      check(r);
      EXPECT_EQ(integrity(), "ok");
      // A failed call must not leave resources open beyond those held at SetUp().
      EXPECT_EQ(OpenResources::now(), base_);
    }
    return points;
  }

  OpenResources base_{};
};

TEST_F(StoreFaults, EveryCallIsWholeOrNotAtAllAndTheFileStaysSound) {
  // Creates kKey and opens the store up front, so the first sweep does not count that work.
  ASSERT_EQ(put(WSTR("v"), "first"), ERROR_SUCCESS);
  ASSERT_EQ(integrity(), "ok");
  faults::Tally tally;

  tally.sites += sweep(
      "set a value", [] { ASSERT_EQ(put(WSTR("v"), "first"), ERROR_SUCCESS); }, [] { return put(WSTR("v"), "second"); },
      [](LSTATUS r) { EXPECT_EQ(query(WSTR("v")), (Value{ERROR_SUCCESS, r == ERROR_SUCCESS ? "second" : "first"})); });

  tally.sites += sweep(
      "read a value", [] {}, [] { return query(WSTR("v")).status; },
      [](LSTATUS r) {
        EXPECT_NE(r, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) << "a failed read is not a missing value";
        EXPECT_EQ(query(WSTR("v")), (Value{ERROR_SUCCESS, "first"}));
      });

  tally.sites += sweep(
      "create a key",
      [] {
        // The result is ignored because the key may not exist yet; the next line checks what
        // matters.
        os::RegDeleteKeyW(HKEY_CURRENT_USER, kNewKey);
        ASSERT_FALSE(exists(kNewKey));
      },
      [] {
        HKEY key = nullptr;
        LSTATUS r = os::RegCreateKeyExW(HKEY_CURRENT_USER, kNewKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                        nullptr);
        if (r == ERROR_SUCCESS) os::RegCloseKey(key);
        return r;
      },
      [](LSTATUS r) { EXPECT_EQ(exists(kNewKey), r == ERROR_SUCCESS); });

  tally.sites += sweep(
      "delete a key",
      [] {
        HKEY key = nullptr;
        ASSERT_EQ(os::RegCreateKeyExW(HKEY_CURRENT_USER, kNewKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        os::RegCloseKey(key);
      },
      [] { return os::RegDeleteKeyW(HKEY_CURRENT_USER, kNewKey); },
      [](LSTATUS r) { EXPECT_EQ(exists(kNewKey), r != ERROR_SUCCESS); });

  tally.sites += sweep(
      "delete a value", [] { ASSERT_EQ(put(WSTR("w"), "gone soon"), ERROR_SUCCESS); },
      [] {
        HKEY key = nullptr;
        LSTATUS r = os::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key);
        if (r != ERROR_SUCCESS) return r;
        r = os::RegDeleteValueW(key, WSTR("w"));
        os::RegCloseKey(key);
        return r;
      },
      [](LSTATUS r) {
        Value v = query(WSTR("w"));
        if (r == ERROR_SUCCESS) {
          EXPECT_EQ(v.status, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
        } else {
          // A failed delete must leave the value with its full text, not merely present.
          EXPECT_EQ(v, (Value{ERROR_SUCCESS, "gone soon"}));
        }
      });
  tally.operations = 5;
  faults::report("registry store (SQLite I/O)", tally);
  // Zero points would mean that the store's I/O bypassed the failing VFS and the sweeps proved
  // nothing.
  EXPECT_GT(tally.sites, 0);
}

// Opening a store (the first call after the environment names another
// file): an existing one is found with everything in it or the call fails
// with an error other than "missing"; a new one is made whole or not at all.
// Either way the next call opens it.
TEST_F(StoreFaults, OpeningAStoreFailsCleanlyAndIsRetriedByTheNextCall) {
  // Copied into a string, because the setenv calls below may invalidate what getenv returned.
  const std::string first = std::getenv("PRNRELAY_REGISTRY");
  const std::string second = first + "-second";
  ::setenv("PRNRELAY_REGISTRY", second.c_str(), 1);
  ASSERT_EQ(put(WSTR("v"), "kept"), ERROR_SUCCESS);
  auto use = [](const std::string& path) { ::setenv("PRNRELAY_REGISTRY", path.c_str(), 1); };
  // Each run starts with the first store open, so the call under test opens another.
  auto open_first = [&] {
    use(first);
    // Setting the variable opens nothing by itself; this query makes the store switch. Its result
    // does not matter.
    query(WSTR("v"));
  };
  faults::Tally tally;

  tally.sites += sweep(
      "open an existing store",
      open_first,
      [&] {
        use(second);
        return query(WSTR("v")).status;
      },
      [](LSTATUS r) {
        EXPECT_NE(r, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) << "a store that did not open is not an empty one";
        EXPECT_EQ(query(WSTR("v")), (Value{ERROR_SUCCESS, "kept"}));
      });

  // Every run needs a file that does not exist yet: the counting run makes "-new1", the rerun with
  // point 1 failing "-new2", and so on.
  int fresh = 0;
  tally.sites += sweep(
      "make a new store",
      open_first,
      [&] {
        use(first + "-new" + std::to_string(++fresh));
        return put(WSTR("v"), "new");
      },
      [](LSTATUS r) {
        Value v = query(WSTR("v"));
        if (r == ERROR_SUCCESS) {
          EXPECT_EQ(v, (Value{ERROR_SUCCESS, "new"}));
        } else {
          // Holds whether the fault came before the key was made or between the key and its value,
          // as query() reports both alike.
          EXPECT_EQ(v.status, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
          EXPECT_EQ(put(WSTR("v"), "new"), ERROR_SUCCESS) << "the next call opens it";
        }
      });
  tally.operations = 2;
  faults::report("registry store opening (SQLite I/O)", tally);
  // The variable outlives the sweeps, so it is set back to the store the test began with.
  use(first);
}

}  // namespace
}  // namespace prn::test
