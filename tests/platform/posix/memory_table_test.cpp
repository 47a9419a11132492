// Natively, global blocks live in the handle table as Kind::global, so the
// layer itself can say how many are open (the seam counts only what passes
// through prn::os).
#include "support/support.h"

#include "handle_table.h"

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

}  // namespace
}  // namespace prn::test
