// Natively, global blocks live in the handle table as Kind::global, so the
// layer itself can say how many are open (the seam counts only what passes
// through prn::os).
#include "support/support.h"

#include "handle_table.h"

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace prn::test {
namespace {

TEST(GlobalMemory, EveryOpenBlockIsAGlobalTableEntry) {
  using posix::Kind;
  const size_t before = posix::open_handle_count(Kind::global);
  HGLOBAL movable = GlobalAlloc(GHND, 32);
  HGLOBAL empty = GlobalAlloc(GHND, 0);
  HGLOBAL fixed = GlobalAlloc(GPTR, 32);
  ASSERT_TRUE(movable && empty && fixed);
  EXPECT_EQ(posix::open_handle_count(Kind::global), before + 3);
  EXPECT_FALSE(CloseHandle(movable));  // freed with GlobalFree, never closed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (HGLOBAL g : {movable, empty, fixed}) EXPECT_EQ(GlobalFree(g), nullptr);
  EXPECT_EQ(posix::open_handle_count(Kind::global), before);
}

// A movable block is named by its handle only; its data address is no handle.
TEST(GlobalMemory, DataAddressOfAMovableBlockIsNoHandle) {
  HGLOBAL g = GlobalAlloc(GHND, 32);
  void* p = GlobalLock(g);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GlobalFree(p), p);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalSize(g), 32u);
  GlobalUnlock(g);
  EXPECT_EQ(GlobalFree(g), nullptr);
}

// On Windows a pointer the heap never gave out is undefined behaviour; here
// it is refused, as is a second free.
TEST(Heap, ForeignAndDoubleFreesAreRefused) {
  HANDLE heap = GetProcessHeap();
  int on_stack = 0;
  EXPECT_FALSE(HeapFree(heap, 0, &on_stack));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  void* p = HeapAlloc(heap, 0, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_FALSE(HeapFree(heap, 0, p));
  EXPECT_FALSE(HeapAlloc(reinterpret_cast<HANDLE>(&on_stack), 0, 8));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Blocks of 32 MiB and more are mappings of their own, and the last two
// freed are kept for the next such blocks.
constexpr SIZE_T kLarge = SIZE_T{40} << 20;

struct LargeBlock {
  HGLOBAL handle;
  unsigned char* data;
};
LargeBlock take_large(SIZE_T bytes = kLarge) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  auto* p = static_cast<unsigned char*>(GlobalLock(g));
  if (p) {
    std::memset(p, 0x5C, bytes);
    GlobalUnlock(g);
  }
  return {g, p};
}
bool mapped(const void* p) {  // mincore refuses an address range with no mapping
  unsigned char in_core = 0;
  return ::mincore(const_cast<void*>(p), 4096, &in_core) == 0;
}
// Frees whatever the cache keeps now, so that each test starts with none.
void empty_the_cache() {
  std::vector<LargeBlock> held;
  for (int i = 0; i < 2; i++) held.push_back(take_large());
  for (auto& b : held) GlobalFree(b.handle);
}

TEST(GlobalMemory, AtMostTwoFreedLargeMappingsAreKeptAndTheyServeTheNextBlocks) {
  empty_the_cache();
  LargeBlock a = take_large(), b = take_large(), c = take_large();
  ASSERT_TRUE(a.data && b.data && c.data);
  for (auto& x : {a, b, c}) EXPECT_EQ(GlobalFree(x.handle), nullptr);
  EXPECT_FALSE(mapped(a.data));  // the one freed first went back to the system
  EXPECT_TRUE(mapped(b.data));
  EXPECT_TRUE(mapped(c.data));

  LargeBlock again[] = {take_large(SIZE_T{32} << 20), take_large(kLarge - 5)};
  for (auto& x : again) {
    ASSERT_NE(x.data, nullptr);
    EXPECT_TRUE(x.data == b.data || x.data == c.data);
  }
  EXPECT_NE(again[0].data, again[1].data);
  for (auto& x : again) GlobalFree(x.handle);
}

// A forked child inherits no kept mapping and forgets them: its own large
// blocks are good, and the parent's cache still serves the parent.
TEST(GlobalMemory, AForkedChildNeitherInheritsNorReusesKeptMappings) {
  empty_the_cache();
  LargeBlock kept[] = {take_large(), take_large()};
  for (auto& k : kept) {
    ASSERT_NE(k.data, nullptr);
    GlobalFree(k.handle);
    ASSERT_TRUE(mapped(k.data));
  }
  pid_t child = ::fork();
  if (child == 0) {
    if (mapped(kept[0].data) || mapped(kept[1].data)) _exit(1);
    // Something else of the child's where a kept mapping was: not to be touched.
    void* other = ::mmap(kept[0].data, kLarge, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (other != kept[0].data) _exit(2);
    std::memset(other, 0x77, kLarge);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kLarge);
    auto* p = static_cast<unsigned char*>(GlobalLock(g));
    if (!p) _exit(3);
    for (SIZE_T at = 0; at < kLarge; at += 4096)
      if (p[at] != 0) _exit(4);
    std::memset(p, 1, kLarge);
    for (SIZE_T at = 0; at < kLarge; at += 4096)
      if (static_cast<unsigned char*>(other)[at] != 0x77) _exit(5);
    GlobalUnlock(g);
    _exit(GlobalFree(g) == nullptr ? 0 : 6);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  LargeBlock again = take_large();
  EXPECT_TRUE(again.data == kept[0].data || again.data == kept[1].data);
  GlobalFree(again.handle);
}

}  // namespace
}  // namespace prn::test
