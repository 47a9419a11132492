// Global memory blocks and the process heap.
//
// A movable block is a handle-table object (Kind::global): its HGLOBAL is a
// table handle, so a freed or forged one is refused instead of followed, and
// it can be locked, unlocked and freed from any thread. A fixed block is
// addressed by its data pointer, as on Windows; a side table maps data
// pointers back to their blocks, so GlobalLock/GlobalFree/GlobalHandle can
// tell a live block from anything else. Heap blocks are tracked the same way
// so that HeapFree of a pointer the heap never gave out fails cleanly.
#include "handle_table.h"
#include "owned.h"
#include "sys.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unordered_map>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace prn::posix {
namespace {

// The data of a global block: from the allocator, or, for large blocks, a
// mapping of our own (length non-zero).
struct BlockData {
  unsigned char* data = nullptr;
  size_t mapped = 0;
};
BlockData allocate_block(size_t bytes, bool zero);
void release_block(BlockData d);

// The allocation flags a movable block keeps and GlobalFlags reports back.
constexpr UINT kKeptFlags = GMEM_DDESHARE | GMEM_DISCARDABLE;

class GlobalBlock final : public Object {
 public:
  GlobalBlock(BlockData data, size_t size, bool fixed, UINT flags)
      : data_(data.data), mapped_(data.mapped), size_(size), fixed_(fixed), flags_(fixed ? 0 : flags & kKeptFlags) {}
  ~GlobalBlock() override { release_block({data_, mapped_}); }
  Kind kind() const override { return Kind::global; }

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool fixed() const { return fixed_; }
  int locks() const { return locks_.load(std::memory_order_relaxed); }
  UINT flags() const { return flags_; }

  // The count stops at GMEM_LOCKCOUNT, as on Windows: a block locked more
  // often stays locked instead of wrapping round to look unlocked.
  void* lock() {
    if (fixed_) return data_;
    if (!data_) return fail(ERROR_DISCARDED), nullptr;  // zero-size movable block
    int n = locks_.load(std::memory_order_relaxed);
    while (n < GMEM_LOCKCOUNT && !locks_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    return data_;
  }
  BOOL unlock() {
    if (fixed_) return TRUE;
    int n = locks_.load(std::memory_order_relaxed);
    do {
      if (n == 0) return fail(ERROR_NOT_LOCKED), FALSE;
    } while (!locks_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
    if (n - 1 > 0) return TRUE;
    SetLastError(NO_ERROR);  // unlocked now: zero, but no failure
    return FALSE;
  }

 private:
  unsigned char* data_;
  size_t mapped_;
  size_t size_;
  bool fixed_;
  UINT flags_;
  std::atomic<int> locks_{0};
};

// Data pointer -> table handle of every block that has data.
struct DataIndex {
  std::mutex mutex;
  std::unordered_map<const void*, HANDLE> by_data;
};
DataIndex& data_index() {
  static DataIndex* d = new DataIndex;  // never destroyed: blocks may be freed during exit
  return *d;
}

HANDLE table_handle_of(HGLOBAL memory) {
  DataIndex& d = data_index();
  std::lock_guard lock(d.mutex);
  auto it = d.by_data.find(memory);
  return it != d.by_data.end() ? it->second : memory;
}

// The block an HGLOBAL names: a fixed block's data pointer or a movable
// block's handle. Null with ERROR_INVALID_HANDLE otherwise. A movable
// block's data pointer names it only where `as_pointer` is given: the calls
// that take any block pointer (size, flags, lock) treat it as Windows does,
// as a fixed block's; it never frees the block.
std::shared_ptr<GlobalBlock> find_block(HGLOBAL memory, HANDLE* table_handle = nullptr, bool* as_pointer = nullptr) {
  if (!memory) return fail(ERROR_INVALID_HANDLE), nullptr;
  HANDLE h = table_handle_of(memory);
  auto block = lookup_as<GlobalBlock>(h, Kind::global);
  const bool pointer = block && !block->fixed() && memory != h;
  if (pointer && !as_pointer) return fail(ERROR_INVALID_HANDLE), nullptr;
  if (as_pointer) *as_pointer = pointer;
  if (table_handle) *table_handle = h;
  return block;
}

struct HeapIndex {
  std::mutex mutex;
  std::unordered_map<const void*, size_t> sizes;
};
HeapIndex& heap_index() {
  static HeapIndex* h = new HeapIndex;
  return *h;
}

// A block of the process heap is a fixed global block to the global calls,
// as on Windows, where fixed blocks come from that heap.
bool heap_block(const void* memory, size_t* size = nullptr) {
  if (!memory) return false;
  HeapIndex& hi = heap_index();
  std::lock_guard lock(hi.mutex);
  auto it = hi.sizes.find(memory);
  if (it == hi.sizes.end()) return false;
  if (size) *size = it->second;
  return true;
}

// Bulk transfers fill blocks of up to hundreds of MiB that are new each
// time: in 4 KiB pages most of the filling is spent in page faults. Blocks
// this large come straight from mmap, untouched, so asking for huge pages
// before the first write cuts the faults by 512. Only advice: when the
// system says no, the block is as good as before.
constexpr size_t kLargeBlock = size_t{4} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void prefer_huge_pages(void* p, size_t bytes) {
  uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Beyond a terabyte: refused here rather than asked of the system, which
// under the sanitizers aborts instead of failing.
constexpr size_t kMostBytes = size_t{1} << 40;

void* allocate(size_t bytes, bool zero) {
  if (bytes > kMostBytes) return nullptr;
  if (bytes == 0) bytes = 1;
  void* p = zero ? std::calloc(1, bytes) : std::malloc(bytes);
  if (p && bytes >= kLargeBlock) prefer_huge_pages(p, bytes);
  return p;
}

// ---- Mapped blocks ------------------------------------------------------------
// Even in huge pages a fresh 256 MiB block costs the kernel a third of a
// kind 8 delivery: finding and clearing the pages at the first write, and
// tearing them down at the free. Blocks of 32 MiB and more are therefore
// mappings of our own, and the last two freed are kept for the next such
// block. A kept mapping is given back with MADV_FREE, so the kernel may take
// its pages whenever it needs memory; such a page then reads as zero, one it
// left holds the old data. A reused block is therefore dropped with
// MADV_DONTNEED (with or without GMEM_ZEROINIT: a block must not change
// under its owner), never cleared by hand: every page then reads as zero
// and is committed only when first written, so a block announced but never
// filled costs no memory, and the clearing of each page happens when data
// arrives for it rather than all before the first byte. Kept mappings are
// not inherited by a child process (MADV_DONTFORK), and the child forgets
// them (see MappingCache::forget_in_child).
constexpr size_t kMappedBlock = size_t{32} << 20;
constexpr size_t kKeptMappings = 2;

#if defined(__SANITIZE_ADDRESS__)
// A kept mapping, and the end of a mapping beyond its block, are no-man's
// land: ASan reports a use after free or an overrun there as it would for
// the allocator's blocks.
void hide(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void show(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void hide(void*, size_t) {}
void show(void*, size_t) {}
#endif

size_t mapping_length(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of `length` bytes (a whole number of huge pages) on a huge page
// boundary, so that every page of it can be a huge one.
unique_mapping map_fresh(size_t length) {
  void* raw = sys::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  unique_mapping block(mapped_range{reinterpret_cast<void*>(start), length});
  // The ends beyond the boundaries go back at once.
  unique_mapping head(start > at ? mapped_range{raw, start - at} : mapped_range{});
  unique_mapping tail(mapped_range{reinterpret_cast<void*>(start + length), kHugePage - (start - at)});
  head.reset();
  tail.reset();
  ::madvise(block.get().at, length, MADV_HUGEPAGE);
  return block;
}

void unmap(unique_mapping& m) {
  show(m.get().at, m.get().size);  // a later mapping at this address must not inherit the poison
  m.reset();
}

BlockData hand_out(unique_mapping m) {
  const mapped_range r = m.release();  // the block's until it comes back in release_block
  return {r.as<unsigned char>(), r.size};
}

class MappingCache {
 public:
  static MappingCache& get() {
    static MappingCache* c = new MappingCache;  // never destroyed: blocks may be freed during exit
    return *c;
  }

  // A kept mapping that fits `length` (no more than twice as long, so a
  // small block does not pin a huge mapping), all zero again; else a fresh one.
  BlockData take(size_t bytes) {
    const size_t length = mapping_length(bytes);
    unique_mapping found;
    {
      std::lock_guard lock(mutex_);
      size_t best = kKeptMappings;
      for (size_t i = 0; i < kKeptMappings; i++) {
        size_t n = kept_[i].get().size;
        if (n >= length && n / 2 <= length && (best == kKeptMappings || n < kept_[best].get().size)) best = i;
      }
      if (best != kKeptMappings) found = std::move(kept_[best]);
    }
    const mapped_range f = found.get();
    if (found && (::madvise(f.at, f.size, MADV_DOFORK) != 0 || ::madvise(f.at, f.size, MADV_DONTNEED) != 0))
      unmap(found);  // a block that a child would not inherit, or not zero, is no block
    if (found) {
      show(f.at, bytes);
    } else {
      found = map_fresh(length);
      if (!found) return {};
    }
    hide(found.get().as<unsigned char>() + bytes, found.get().size - bytes);
    return hand_out(std::move(found));
  }

  // Keeps the mapping in place of the one kept longest, which goes back to
  // the system; a mapping the kernel cannot take back lazily goes at once.
  void give(BlockData d) {
    unique_mapping m(mapped_range{d.data, d.mapped});
    if (::madvise(d.data, d.mapped, MADV_FREE) != 0 || ::madvise(d.data, d.mapped, MADV_DONTFORK) != 0)
      return unmap(m);
    hide(d.data, d.mapped);
    {
      std::lock_guard lock(mutex_);
      size_t slot = 0;  // an empty slot, else the oldest
      for (size_t i = 0; i < kKeptMappings; i++) {
        if (!kept_[i]) {
          slot = i;
          break;
        }
        if (stamp_[i] < stamp_[slot]) slot = i;
      }
      std::swap(m, kept_[slot]);
      stamp_[slot] = ++clock_;
    }
    if (m) unmap(m);
  }

 private:
  MappingCache() { ::pthread_atfork(lock_for_fork, unlock_after_fork, forget_in_child); }

  // No thread is inside the cache while the process forks, so the child's
  // copy of the lock is free and its list is whole. The kept mappings were
  // not copied into the child (MADV_DONTFORK): it forgets them, and never
  // unmaps what may by then be some other mapping at the same address.
  static void lock_for_fork() { get().mutex_.lock(); }
  static void unlock_after_fork() { get().mutex_.unlock(); }
  static void forget_in_child() {
    MappingCache& c = get();
    for (auto& k : c.kept_) {
      if (k) show(k.get().at, k.get().size);  // the shadow was copied, the mapping was not
      k.release();
    }
    c.mutex_.unlock();
  }

  std::mutex mutex_;
  unique_mapping kept_[kKeptMappings];
  uint64_t stamp_[kKeptMappings] = {};
  uint64_t clock_ = 0;
};

BlockData allocate_block(size_t bytes, bool zero) {
  if (bytes >= kMappedBlock && bytes <= kMostBytes) return MappingCache::get().take(bytes);
  return {static_cast<unsigned char*>(allocate(bytes, zero)), 0};
}

void release_block(BlockData d) {
  if (d.mapped) return MappingCache::get().give(d);
  std::free(d.data);
}

constinit char g_process_heap = 0;  // its address is the process heap's handle

bool is_process_heap(HANDLE heap) { return heap == &g_process_heap; }

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  const bool movable = (flags & GMEM_MOVEABLE) != 0;
  BlockData allocated;
  if (!movable || bytes) {  // a zero-size movable block has no data until reallocated
    allocated = allocate_block(bytes, (flags & GMEM_ZEROINIT) != 0);
    if (!allocated.data) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  unsigned char* data = allocated.data;
  std::shared_ptr<GlobalBlock> block;
  try {
    // A fixed block of 0 bytes is one byte long, as Windows sizes it.
    block = std::make_shared<GlobalBlock>(allocated, movable || bytes ? bytes : 1, !movable, flags);
  } catch (const std::bad_alloc&) {
    release_block(allocated);
    return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  HANDLE h = insert_handle(block);
  if (!h) return nullptr;  // the table set the error; the block goes with the last reference
  if (data) {
    DataIndex& d = data_index();
    std::lock_guard lock(d.mutex);
    try {
      d.by_data.emplace(data, h);
    } catch (const std::bad_alloc&) {
      remove_handle(h, Kind::global);
      return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
  }
  return movable ? h : static_cast<HGLOBAL>(data);
}

// A movable block's data pointer and a heap block are locked, unlocked,
// sized and flagged as fixed blocks are: no count, flags 0.
LPVOID WINAPI GlobalLock(HGLOBAL memory) {
  if (heap_block(memory)) return memory;
  bool pointer = false;
  auto block = find_block(memory, nullptr, &pointer);
  if (!block) return nullptr;
  return pointer ? memory : block->lock();
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
  if (heap_block(memory)) return TRUE;
  bool pointer = false;
  auto block = find_block(memory, nullptr, &pointer);
  if (!block) return FALSE;
  return pointer ? TRUE : block->unlock();
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory) {
  size_t size = 0;
  if (heap_block(memory, &size)) return size;
  bool pointer = false;
  auto block = find_block(memory, nullptr, &pointer);
  return block ? block->size() : 0;
}

// The lock count in the low byte (a fixed block counts none), the kept
// allocation flags, and GMEM_DISCARDED for a movable block without data.
UINT WINAPI GlobalFlags(HGLOBAL memory) {
  if (heap_block(memory)) return 0;
  bool pointer = false;
  auto block = find_block(memory, nullptr, &pointer);
  if (!block) return GMEM_INVALID_HANDLE;
  if (pointer) return 0;
  UINT flags = (static_cast<UINT>(block->locks()) & GMEM_LOCKCOUNT) | block->flags();
  if (!block->fixed() && !block->data()) flags |= GMEM_DISCARDED;
  return flags;
}

HGLOBAL WINAPI GlobalHandle(LPCVOID memory) {
  if (!memory) return fail(ERROR_INVALID_HANDLE), nullptr;
  if (heap_block(memory)) return const_cast<LPVOID>(memory);
  HANDLE h;
  {
    DataIndex& d = data_index();
    std::lock_guard lock(d.mutex);
    auto it = d.by_data.find(memory);
    if (it == d.by_data.end()) return fail(ERROR_INVALID_HANDLE), nullptr;
    h = it->second;
  }
  auto block = lookup_as<GlobalBlock>(h, Kind::global);
  if (!block) return nullptr;
  return block->fixed() ? const_cast<LPVOID>(memory) : h;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL memory) {
  if (!memory) return nullptr;  // nothing to free, as on Windows
  if (heap_block(memory)) return HeapFree(GetProcessHeap(), 0, memory) ? nullptr : memory;
  HANDLE h;
  auto block = find_block(memory, &h);
  if (!block) return memory;
  {
    DataIndex& d = data_index();
    std::lock_guard lock(d.mutex);
    if (block->data()) d.by_data.erase(block->data());
  }
  if (!remove_handle(h, Kind::global)) return memory;  // freed by another thread meanwhile
  return nullptr;
}

HANDLE WINAPI GetProcessHeap(void) { return &g_process_heap; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!is_process_heap(heap)) return fail(ERROR_INVALID_HANDLE), nullptr;
  void* p = allocate(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  HeapIndex& hi = heap_index();
  std::lock_guard lock(hi.mutex);
  try {
    hi.sizes.emplace(p, bytes);
  } catch (const std::bad_alloc&) {
    std::free(p);
    return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  return p;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID memory) {
  if (!is_process_heap(heap)) return fail(ERROR_INVALID_HANDLE), FALSE;
  if (!memory) return TRUE;  // freeing nothing succeeds
  {
    HeapIndex& hi = heap_index();
    std::lock_guard lock(hi.mutex);
    if (!hi.sizes.erase(memory)) return fail(ERROR_INVALID_PARAMETER), FALSE;
  }
  std::free(memory);
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE heap, DWORD, LPCVOID memory) {
  if (!is_process_heap(heap)) return fail(ERROR_INVALID_HANDLE), static_cast<SIZE_T>(-1);
  HeapIndex& hi = heap_index();
  std::lock_guard lock(hi.mutex);
  auto it = hi.sizes.find(memory);
  if (it == hi.sizes.end()) return fail(ERROR_INVALID_PARAMETER), static_cast<SIZE_T>(-1);
  return it->second;
}

}  // extern "C"
