// A table of shared objects named by small values: a slot index plus a
// generation, so that a value whose object is gone, or that was never given
// out, is recognised and refused instead of being followed. The bit layout is
// the user's (Layout):
//
//   value = ((generation << kSlotBits) | (slot + 1)) << kShift
//
// with generations masked by kGenerationMask (0 skipped unless
// kZeroGeneration) and at most kMaxSlots slots. Removing an object moves its
// slot to the next generation, so the old value never names a later object of
// that slot. The table takes no lock: its user holds its own around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace prn::posix {

template <typename T, typename Layout>
class SlotTable {
 public:
  enum class Added { ok, full, no_memory };

  // Puts the object in a free slot; *value then names it.
  Added add(std::shared_ptr<T> object, uintptr_t* value) {
    size_t slot;
    try {
      if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
      } else {
        if (slots_.size() >= Layout::kMaxSlots) return Added::full;
        slots_.emplace_back();
        slot = slots_.size() - 1;
      }
    } catch (const std::bad_alloc&) {
      return Added::no_memory;
    }
    slots_[slot].object = std::move(object);
    *value = ((uintptr_t{slots_[slot].generation} << Layout::kSlotBits) | (slot + 1)) << Layout::kShift;
    return Added::ok;
  }

  // The object the value names, or null.
  std::shared_ptr<T> find(uintptr_t value) const {
    size_t slot;
    return decode(value, &slot) ? slots_[slot].object : nullptr;
  }

  // Takes the object out; null when the value names none.
  std::shared_ptr<T> remove(uintptr_t value) {
    size_t slot;
    if (!decode(value, &slot)) return nullptr;
    Slot& s = slots_[slot];
    std::shared_ptr<T> removed = std::move(s.object);
    s.object.reset();
    s.generation = (s.generation + 1) & Layout::kGenerationMask;
    if (s.generation == 0 && !Layout::kZeroGeneration) s.generation = 1;
    try {
      free_.push_back(static_cast<uint32_t>(slot));
    } catch (const std::bad_alloc&) {
      // The slot is lost to reuse; the object is out all the same.
    }
    return removed;
  }

  // Calls f(object) for every object in the table, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.object) f(s.object);
  }

 private:
  static constexpr uintptr_t kSlotMask = (uintptr_t{1} << Layout::kSlotBits) - 1;
  static_assert(Layout::kMaxSlots <= kSlotMask, "slot + 1 must fit its bits");

  struct Slot {
    std::shared_ptr<T> object;
    uint32_t generation = 1;
  };

  bool decode(uintptr_t value, size_t* slot) const {
    if (value & ((uintptr_t{1} << Layout::kShift) - 1)) return false;
    value >>= Layout::kShift;
    uintptr_t index = value & kSlotMask;
    uintptr_t generation = value >> Layout::kSlotBits;
    if (index == 0 || index > slots_.size() || generation > Layout::kGenerationMask) return false;
    const Slot& s = slots_[index - 1];
    if (!s.object || s.generation != generation) return false;
    *slot = index - 1;
    return true;
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

}  // namespace prn::posix
