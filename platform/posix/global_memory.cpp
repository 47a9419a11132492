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

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <unordered_map>

namespace prn::posix {
namespace {

class GlobalBlock final : public Object {
 public:
  GlobalBlock(unsigned char* data, size_t size, bool fixed) : data_(data), size_(size), fixed_(fixed) {}
  ~GlobalBlock() override { std::free(data_); }
  Kind kind() const override { return Kind::global; }

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool fixed() const { return fixed_; }
  int locks() const { return locks_.load(std::memory_order_relaxed); }

  void* lock() {
    if (fixed_) return data_;
    if (!data_) return fail(ERROR_DISCARDED), nullptr;  // zero-size movable block
    locks_.fetch_add(1, std::memory_order_relaxed);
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
  size_t size_;
  bool fixed_;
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
// block's handle. Null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<GlobalBlock> find_block(HGLOBAL memory, HANDLE* table_handle = nullptr) {
  if (!memory) return fail(ERROR_INVALID_HANDLE), nullptr;
  HANDLE h = table_handle_of(memory);
  auto block = lookup_as<GlobalBlock>(h, Kind::global);
  // A movable block is named by its handle only, never by its data pointer.
  if (block && !block->fixed() && memory != h) return fail(ERROR_INVALID_HANDLE), nullptr;
  if (table_handle) *table_handle = h;
  return block;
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

void* allocate(size_t bytes, bool zero) {
  // Beyond a terabyte: refused here rather than asked of the allocator, which
  // under the sanitizers aborts instead of returning NULL.
  if (bytes > (SIZE_T{1} << 40)) return nullptr;
  if (bytes == 0) bytes = 1;
  void* p = zero ? std::calloc(1, bytes) : std::malloc(bytes);
  if (p && bytes >= kLargeBlock) prefer_huge_pages(p, bytes);
  return p;
}

struct HeapIndex {
  std::mutex mutex;
  std::unordered_map<const void*, size_t> sizes;
};
HeapIndex& heap_index() {
  static HeapIndex* h = new HeapIndex;
  return *h;
}

constinit char g_process_heap = 0;  // its address is the process heap's handle

bool is_process_heap(HANDLE heap) { return heap == &g_process_heap; }

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  const bool movable = (flags & GMEM_MOVEABLE) != 0;
  unsigned char* data = nullptr;
  if (!movable || bytes) {  // a zero-size movable block has no data until reallocated
    data = static_cast<unsigned char*>(allocate(bytes, (flags & GMEM_ZEROINIT) != 0));
    if (!data) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  std::shared_ptr<GlobalBlock> block;
  try {
    // A fixed block of 0 bytes is one byte long, as Windows sizes it.
    block = std::make_shared<GlobalBlock>(data, movable || bytes ? bytes : 1, !movable);
  } catch (const std::bad_alloc&) {
    std::free(data);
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

LPVOID WINAPI GlobalLock(HGLOBAL memory) {
  auto block = find_block(memory);
  return block ? block->lock() : nullptr;
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
  auto block = find_block(memory);
  return block ? block->unlock() : FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory) {
  auto block = find_block(memory);
  return block ? block->size() : 0;
}

// The lock count in the low byte (a fixed block counts none) and
// GMEM_DISCARDED for a movable block without data.
UINT WINAPI GlobalFlags(HGLOBAL memory) {
  auto block = find_block(memory);
  if (!block) return GMEM_INVALID_HANDLE;
  UINT flags = static_cast<UINT>(block->locks()) & GMEM_LOCKCOUNT;
  if (!block->fixed() && !block->data()) flags |= GMEM_DISCARDED;
  return flags;
}

HGLOBAL WINAPI GlobalHandle(LPCVOID memory) {
  if (!memory) return fail(ERROR_INVALID_HANDLE), nullptr;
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
