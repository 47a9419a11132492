// Global memory and the process heap: allocation flags and sizes, lock
// counts and what GlobalUnlock answers, GlobalFlags, GlobalHandle, the
// results of GlobalFree on locked, freed and null blocks, and blocks handed
// from one thread to another as the relay hands them to applications.
#include "conformance/conformance.h"
#include "relay/protocol.h"

#include <cstdio>

namespace prn::conformance {
namespace {

constexpr DWORD kUntouched = 0xE0E0;  // a last error no call here sets

bool all_zero(const void* p, SIZE_T n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (SIZE_T i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// A value result and the last error it left (kUntouched when it set none).
std::string with_error(const char* key, long long value) { return join(num(key, value), num("e", GetLastError())); }

std::string freed(HGLOBAL result, HGLOBAL block) {
  return std::string("free=") + (!result ? "null" : result == block ? "handle" : "other") + " " +
         num("e", GetLastError());
}

// "asked" when a block is exactly the size asked for, else the size it got.
std::string size_of(SIZE_T got, SIZE_T asked) {
  return got == asked ? std::string("size=asked") : num("size", static_cast<long long>(got));
}

std::string flags(UINT f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "flags=0x%04X", f);
  return buf;
}

// ---- Allocation flags and sizes ---------------------------------------------------

struct Alloc {
  const char* name;
  UINT flags;
  SIZE_T size;
};
// The relay's record and reply blocks are of this size.
constexpr SIZE_T kRecord = protocol::kRecordSize;
constexpr Alloc kAllocs[] = {
    {"fixed_16", GMEM_FIXED, 16},
    {"fixed_zeroinit_record", GPTR, kRecord},
    {"fixed_0", GMEM_FIXED, 0},
    {"moveable_16", GMEM_MOVEABLE, 16},
    {"moveable_zeroinit_record", GHND, kRecord},
    {"moveable_zeroinit_0", GHND, 0},
    {"moveable_0", GMEM_MOVEABLE, 0},
};

// What each kind of block is: its size and flags, what its first lock gives.
void alloc_flags() {
  for (const Alloc& a : kAllocs) {
    HGLOBAL g = GlobalAlloc(a.flags, a.size);
    if (!g) {
      report(a.name, handle(g));
      continue;
    }
    SetLastError(kUntouched);
    SIZE_T got = GlobalSize(g);
    std::string size = join(size_of(got, a.size), num("e", GetLastError()));
    std::string before = flags(GlobalFlags(g));
    SetLastError(kUntouched);
    void* p = GlobalLock(g);
    std::string lock = p ? "lock=ptr" : "lock=null " + num("e", GetLastError());
    bool zeroed = p && (a.flags & GMEM_ZEROINIT) && all_zero(p, a.size);
    report(a.name, join(size, before, lock, num("handle_is_address", p == g), num("zeroed", zeroed),
                        num("handle_of_pointer", p && GlobalHandle(p) == g)));
    if (p) GlobalUnlock(g);
    SetLastError(kUntouched);
    HGLOBAL r = GlobalFree(g);
    report(std::string(a.name) + "_free", freed(r, g));
  }
}

// Lock counts of a movable block, as GlobalFlags shows them, and GlobalUnlock's
// answers: TRUE while still locked, FALSE with no error once unlocked, FALSE
// with ERROR_NOT_LOCKED after that.
void moveable_lock_counts() {
  HGLOBAL g = GlobalAlloc(GHND, 32);
  void* a = GlobalLock(g);
  void* b = GlobalLock(g);
  report("locked_twice", join(num("same_pointer", a && a == b), flags(GlobalFlags(g))));
  for (const char* step : {"unlock_1", "unlock_2", "unlock_3"}) {
    SetLastError(kUntouched);
    BOOL r = GlobalUnlock(g);
    std::string result = with_error("r", r);
    report(step, join(result, flags(GlobalFlags(g))));
  }
  report("relock", num("same_pointer", GlobalLock(g) == a));
  GlobalUnlock(g);
  GlobalFree(g);
}

// A fixed block is its own address; locking it counts nothing.
void fixed_lock_counts() {
  HGLOBAL g = GlobalAlloc(GMEM_FIXED, 32);
  void* a = GlobalLock(g);
  report("lock", join(num("is_address", a == g), flags(GlobalFlags(g))));
  for (const char* step : {"unlock_1", "unlock_2"}) {
    SetLastError(kUntouched);
    BOOL r = GlobalUnlock(g);
    report(step, with_error("r", r));
  }
  GlobalFree(g);
}

// The lock count stops at GMEM_LOCKCOUNT (255): a block locked more often
// than that does not wrap round to look unlocked.
void lock_count_limit() {
  HGLOBAL g = GlobalAlloc(GHND, 16);
  int locked = 0;
  for (int i = 0; i < 300; i++) locked += GlobalLock(g) ? 1 : 0;
  report("after_300", join(num("locked", locked), flags(GlobalFlags(g))));
  int still = 0;
  for (int i = 0; i < 254; i++) still += GlobalUnlock(g) ? 1 : 0;
  report("unlocked_254", join(num("still_locked", still), flags(GlobalFlags(g))));
  SetLastError(kUntouched);
  BOOL r = GlobalUnlock(g);
  report("unlock_255", join(with_error("r", r), flags(GlobalFlags(g))));
  SetLastError(kUntouched);
  report("unlock_256", with_error("r", GlobalUnlock(g)));
  SetLastError(kUntouched);
  report("free", freed(GlobalFree(g), g));
}

// The allocation flags that GlobalFlags reports back, beside the lock count.
void flag_bits() {
  constexpr Alloc rows[] = {
      {"moveable_ddeshare", GMEM_MOVEABLE | GMEM_DDESHARE, 16},
      {"moveable_discardable", GMEM_MOVEABLE | GMEM_DISCARDABLE, 16},
      {"moveable_ddeshare_discardable", GHND | GMEM_DDESHARE | GMEM_DISCARDABLE, 16},
      {"moveable_discardable_0", GMEM_MOVEABLE | GMEM_DISCARDABLE, 0},
      {"moveable_others", GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_NOT_BANKED | GMEM_NOTIFY, 16},
      {"fixed_ddeshare_discardable", GMEM_FIXED | GMEM_DDESHARE | GMEM_DISCARDABLE, 16},
  };
  for (const Alloc& a : rows) {
    HGLOBAL g = GlobalAlloc(a.flags, a.size);
    if (!g) {
      report(a.name, handle(g));
      continue;
    }
    std::string before = flags(GlobalFlags(g));
    void* p = GlobalLock(g);
    report(a.name, join(before, num("lock", p != nullptr), "locked_" + flags(GlobalFlags(g))));
    if (p) GlobalUnlock(g);
    GlobalFree(g);
  }
}

// What the calls that take any block give for a pointer: its size, flags
// and lock, as for a fixed block's address.
void report_as_block(void* p) {
  SetLastError(kUntouched);
  report("size", with_error("size", static_cast<long long>(GlobalSize(p))));
  SetLastError(kUntouched);
  UINT f = GlobalFlags(p);
  report("flags", join(flags(f), num("e", GetLastError())));
  SetLastError(kUntouched);
  void* q = GlobalLock(p);
  report("lock", join(num("same", q == p), num("null", q == nullptr), num("e", GetLastError())));
  SetLastError(kUntouched);
  report("unlock", with_error("r", GlobalUnlock(p)));
}

// A movable block's data pointer passed where its handle belongs.
void pointer_as_handle() {
  HGLOBAL g = GlobalAlloc(GHND, 24);
  void* p = GlobalLock(g);
  report_as_block(p);
  report("block", flags(GlobalFlags(g)));  // the one lock taken through its handle
  SetLastError(kUntouched);
  report("handle", join(num("is_handle", GlobalHandle(p) == g), num("e", GetLastError())));
  while (GlobalUnlock(g)) {
  }
  GlobalFree(g);
}

// A block of the process heap seen through the global calls.
void heap_pointer() {
  void* h = HeapAlloc(GetProcessHeap(), 0, 16);
  SetLastError(kUntouched);
  HGLOBAL r = GlobalHandle(h);
  report("handle", join(num("is_pointer", r == h), num("null", r == nullptr), num("e", GetLastError())));
  report_as_block(h);
  SetLastError(kUntouched);
  HGLOBAL left = GlobalFree(h);
  report("free", freed(left, h));
  if (left) HeapFree(GetProcessHeap(), 0, h);
}

// ---- Frees --------------------------------------------------------------------------

void free_results() {
  SetLastError(kUntouched);
  report("null", freed(GlobalFree(nullptr), nullptr));

  HGLOBAL locked = GlobalAlloc(GHND, 16);
  GlobalLock(locked);
  SetLastError(kUntouched);
  HGLOBAL r = GlobalFree(locked);
  report("locked", freed(r, locked));
  if (r) {  // refused: unlock it and free it for good
    GlobalUnlock(locked);
    GlobalFree(locked);
  }

  HGLOBAL g = GlobalAlloc(GHND, 16);
  GlobalFree(g);
  SetLastError(kUntouched);
  report("moveable_twice", freed(GlobalFree(g), g));
  SetLastError(kUntouched);
  void* p = GlobalLock(g);
  report("lock_freed", join(num("ptr", p != nullptr), num("e", GetLastError())));
  SetLastError(kUntouched);
  report("size_freed", with_error("size", static_cast<long long>(GlobalSize(g))));
  SetLastError(kUntouched);
  UINT f = GlobalFlags(g);
  report("flags_freed", join(flags(f), num("e", GetLastError())));
  SetLastError(kUntouched);
  report("unlock_freed", with_error("r", GlobalUnlock(g)));
}

// As the relay hands blocks over: filled on one thread, read and freed on another.
void other_thread() {
  HGLOBAL g = GlobalAlloc(GHND, 256);
  static_cast<unsigned char*>(GlobalLock(g))[255] = 0x5A;
  GlobalUnlock(g);
  std::string seen;
  Thread t([&] {
    auto* p = static_cast<unsigned char*>(GlobalLock(g));
    std::string byte = num("byte", p ? p[255] : -1);
    BOOL u = GlobalUnlock(g);
    HGLOBAL r = GlobalFree(g);
    seen = join(num("lock", p != nullptr), byte, num("unlock", u), freed(r, g));
  });
  t.join();
  report(seen);
}

void impossible_sizes() {
  constexpr SIZE_T kHuge = SIZE_T{1} << 62;
  report("moveable", handle(GlobalAlloc(GHND, kHuge)));
  report("fixed", handle(GlobalAlloc(GPTR, kHuge)));
  report("heap", num("ptr", HeapAlloc(GetProcessHeap(), 0, kHuge) != nullptr));
}

// ---- The process heap -----------------------------------------------------------------

void heap() {
  HANDLE h = GetProcessHeap();
  report("process_heap", join(num("h", h != nullptr), num("same", GetProcessHeap() == h)));
  void* p = HeapAlloc(h, HEAP_ZERO_MEMORY, kRecord);
  SIZE_T size = HeapSize(h, 0, p);
  report("zeroed", join(num("zeroed", p && all_zero(p, kRecord)), size_of(size, kRecord)));
  report("free", ok(HeapFree(h, 0, p)));
  void* z = HeapAlloc(h, 0, 0);
  size = HeapSize(h, 0, z);
  report("zero_size", join(num("ptr", z != nullptr), num("size", static_cast<long long>(size))));
  report("zero_size_free", ok(HeapFree(h, 0, z)));
  report("free_null", ok(HeapFree(h, 0, nullptr)));
}

const Case kCases[] = {
    {"alloc_flags", alloc_flags},
    {"moveable_lock_counts", moveable_lock_counts},
    {"fixed_lock_counts", fixed_lock_counts},
    {"lock_count_limit", lock_count_limit},
    {"flag_bits", flag_bits},
    {"pointer_as_handle", pointer_as_handle},
    {"heap_pointer", heap_pointer},
    {"free_results", free_results},
    {"other_thread", other_thread},
    {"impossible_sizes", impossible_sizes},
    {"heap", heap},
};
const AreaRegistration kArea{{"memory", kCases}};

}  // namespace
}  // namespace prn::conformance
