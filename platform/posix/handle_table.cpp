#include "handle_table.h"

#include <mutex>
#include <new>
#include <vector>

namespace prn::posix {

DWORD Object::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

namespace {

// Handle values: ((generation << 24) | (slot + 1)) << 2. Multiples of 4 like
// Windows handles, never NULL, never INVALID_HANDLE_VALUE.
constexpr uintptr_t kSlotBits = 24;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr size_t kMaxSlots = kSlotMask - 1;

struct Slot {
  std::shared_ptr<Object> object;
  uint32_t generation = 1;
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be used during exit
  return *t;
}

bool decode(HANDLE handle, size_t* slot, uint32_t* generation) {
  auto v = reinterpret_cast<uintptr_t>(handle);
  if (v == 0 || (v & 3) != 0) return false;
  v >>= 2;
  uintptr_t s = v & kSlotMask;
  if (s == 0) return false;
  *slot = s - 1;
  *generation = static_cast<uint32_t>(v >> kSlotBits);
  return true;
}

HANDLE encode(size_t slot, uint32_t generation) {
  uintptr_t v = ((static_cast<uintptr_t>(generation) << kSlotBits) | (slot + 1)) << 2;
  return reinterpret_cast<HANDLE>(v);
}

bool matches(const std::shared_ptr<Object>& o, Kind kind) {
  return o && (kind == Kind::any || o->kind() == kind);
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  size_t slot;
  try {
    if (!t.free_slots.empty()) {
      slot = t.free_slots.back();
      t.free_slots.pop_back();
    } else {
      if (t.slots.size() >= kMaxSlots) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      t.slots.emplace_back();
      slot = t.slots.size() - 1;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Slot& s = t.slots[slot];
  s.object = std::move(object);
  return encode(slot, s.generation & 0xFFFFFFu);
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, Kind kind) {
  size_t slot;
  uint32_t generation;
  if (decode(handle, &slot, &generation)) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (slot < t.slots.size() && (t.slots[slot].generation & 0xFFFFFFu) == generation &&
        matches(t.slots[slot].object, kind))
      return t.slots[slot].object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<Object> remove_handle(HANDLE handle, Kind kind) {
  size_t slot;
  uint32_t generation;
  std::shared_ptr<Object> removed;
  if (decode(handle, &slot, &generation)) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (slot < t.slots.size() && (t.slots[slot].generation & 0xFFFFFFu) == generation &&
        matches(t.slots[slot].object, kind)) {
      removed = std::move(t.slots[slot].object);
      t.slots[slot].object.reset();
      t.slots[slot].generation++;
      try {
        t.free_slots.push_back(static_cast<uint32_t>(slot));
      } catch (const std::bad_alloc&) {
        // The slot is lost to reuse; the handle is closed all the same.
      }
    }
  }
  if (!removed) SetLastError(ERROR_INVALID_HANDLE);
  return removed;  // destroyed outside the lock
}

size_t open_handle_count(Kind kind) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  size_t n = 0;
  for (const Slot& s : t.slots)
    if (matches(s.object, kind)) n++;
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
  if (!removed) return FALSE;
  removed->closed();
  return TRUE;
}
