/*
 * Maps handle values to shared objects through one process-wide table behind a single mutex, and
 * keeps each thread's last error. A lookup hands back a shared reference, so the object stays
 * alive after the lock is released, even if another thread closes the handle meanwhile.
 * CloseHandle looks the object up, removes it, then notifies it with the mutex free.
 */
#include "handle_table.h"
#include "slot_table.h"

#include <mutex>

namespace prn::posix {

DWORD Object::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

namespace {

// Handle values: ((generation << 24) | (slot + 1)) << 2. Multiples of 4 like
// Windows handles, never NULL, never INVALID_HANDLE_VALUE.
struct HandleLayout {
  static constexpr unsigned kShift = 2;
  static constexpr unsigned kSlotBits = 24;
  static constexpr uint32_t kGenerationMask = 0xFFFFFF;
  static constexpr bool kZeroGeneration = true;  // the slot bits keep the value non-zero
  // Keeps slot + 1 at or below 0xFFFFFE, so it never spills into the generation bits. Slot 0 gives
  // 4 in generation 0 and 0x4000004 in generation 1.
  static constexpr size_t kMaxSlots = (size_t{1} << kSlotBits) - 2;
};

struct Table {
  std::mutex mutex;
  SlotTable<Object, HandleLayout> objects;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be used during exit
  return *t;
}

// An empty pointer fails even for Kind::any, so callers can pass a find result straight in.
bool matches(const std::shared_ptr<Object>& o, Kind kind) {
  return o && (kind == Kind::any || o->kind() == kind);
}

uintptr_t value_of(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  uintptr_t value = 0;
  switch (t.objects.add(std::move(object), &value)) {
    case SlotTable<Object, HandleLayout>::Added::ok: return reinterpret_cast<HANDLE>(value);
    case SlotTable<Object, HandleLayout>::Added::full: SetLastError(ERROR_NO_SYSTEM_RESOURCES); return nullptr;
    case SlotTable<Object, HandleLayout>::Added::no_memory: break;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, Kind kind) {
  Table& t = table();
  std::shared_ptr<Object> o;
  {
    std::lock_guard lock(t.mutex);
    o = t.objects.find(value_of(handle));
  }
  if (matches(o, kind)) return o;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<Object> remove_handle(HANDLE handle, Kind kind) {
  std::shared_ptr<Object> removed;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Check and removal share one lock, so the entry cannot change between them; a handle of the
    // wrong kind stays open.
    if (matches(t.objects.find(value_of(handle)), kind)) removed = t.objects.remove(value_of(handle));
  }
  if (!removed) SetLastError(ERROR_INVALID_HANDLE);
  return removed;  // destroyed outside the lock
}

size_t open_handle_count(Kind kind) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  size_t n = 0;
  t.objects.for_each([&](const std::shared_ptr<Object>& o) { n += matches(o, kind) ? 1 : 0; });
  return n;
}

}  // namespace prn::posix

namespace {
thread_local DWORD t_last_error = 0;
}

extern "C" DWORD GetLastError(void) { return t_last_error; }
extern "C" void SetLastError(DWORD error) { t_last_error = error; }

extern "C" BOOL CloseHandle(HANDLE object) {
  using namespace prn::posix;
  // Global blocks are freed with GlobalFree, never closed.
  auto o = lookup_handle(object, Kind::any);
  if (!o || o->kind() == Kind::global) return fail(ERROR_INVALID_HANDLE), FALSE;
  o.reset();
  // Dropping the table's reference closes the object once no call uses it.
  auto removed = remove_handle(object, Kind::any);
  // The lock was free since the lookup, so another thread may have closed the handle first; the
  // loser stops here and closed() runs once.
  if (!removed) return FALSE;
  removed->closed();
  return TRUE;
}
