// Global memory blocks and the process heap: the blocks the relay hands to
// applications, the context record of a listener, and their accounting.
#include "support/support.h"

#include "handle.h"
#include "relay/protocol.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace prn::test {
namespace {

// memcmp in pieces: the large blocks are tens of MiB, and byte loops are slow
// in the sanitizer builds.
bool all_zero(const void* p, size_t n) {
  static const unsigned char zeros[65536] = {};
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t at = 0; at < n; at += sizeof zeros)
    if (std::memcmp(b + at, zeros, std::min(sizeof zeros, n - at)) != 0) return false;
  return true;
}

TEST(GlobalMemory, MovableBlocksAreZeroedSizedAndLockCounted) {
  for (UINT flags : {UINT{GMEM_MOVEABLE | GMEM_ZEROINIT}, UINT{GHND}}) {
    for (SIZE_T n : {SIZE_T{1}, SIZE_T{100}, SIZE_T{protocol::kRecordSize}, SIZE_T{3} << 20}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " size " << n);
      HGLOBAL g = GlobalAlloc(flags, n);
      ASSERT_NE(g, nullptr) << GetLastError();
      EXPECT_EQ(GlobalSize(g), n);
      void* p = GlobalLock(g);
      ASSERT_NE(p, nullptr);
      EXPECT_NE(p, static_cast<void*>(g));  // a handle, not the address
      EXPECT_TRUE(all_zero(p, n));
      std::memset(p, 0xAB, n);
      EXPECT_EQ(GlobalLock(g), p);  // locked twice
      EXPECT_EQ(GlobalHandle(p), g);
      EXPECT_TRUE(GlobalUnlock(g));  // still locked once
      SetLastError(ERROR_ACCESS_DENIED);
      EXPECT_FALSE(GlobalUnlock(g));  // unlocked now: zero, and no error
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
      EXPECT_FALSE(GlobalUnlock(g));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
      p = GlobalLock(g);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(static_cast<unsigned char*>(p)[n - 1], 0xAB);  // the contents stay
      GlobalUnlock(g);
      EXPECT_EQ(GlobalFree(g), nullptr);
    }
  }
}

// Blocks as large as a bulk transfer's, each allocated after one that was
// dirtied and freed: whatever the layer does with freed memory, a zero-filled
// block reads all zero, has its size and its own lock count.
TEST(GlobalMemory, LargeBlocksAfterDirtiedOnesAreZeroedAndLockCounted) {
  constexpr SIZE_T kMiB = SIZE_T{1} << 20;
  struct Case {
    UINT flags;
    SIZE_T dirtied, then;
  };
  const Case cases[] = {
      {GMEM_MOVEABLE | GMEM_ZEROINIT, 32 * kMiB, 32 * kMiB},       // the same size again
      {GMEM_MOVEABLE | GMEM_ZEROINIT, 64 * kMiB + 3, 40 * kMiB + 1},  // a smaller one after a larger one
      {GMEM_MOVEABLE | GMEM_ZEROINIT, 40 * kMiB, 64 * kMiB},       // a larger one
      {GPTR, 48 * kMiB, 48 * kMiB},                                 // fixed
      {GMEM_MOVEABLE | GMEM_ZEROINIT, 33 * kMiB, protocol::kRecordSize},  // a record's block after a large one
  };
  auto before = OpenResources::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " sizes " << c.dirtied << ", " << c.then);
    const bool movable = (c.flags & GMEM_MOVEABLE) != 0;
    for (SIZE_T n : {c.dirtied, c.dirtied, c.then}) {  // the second one reuses what the first left
      HGLOBAL g = os::GlobalAlloc(c.flags, n);
      ASSERT_NE(g, nullptr) << GetLastError();
      EXPECT_EQ(GlobalSize(g), n);
      auto* p = static_cast<unsigned char*>(GlobalLock(g));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(GlobalHandle(p), g);
      EXPECT_TRUE(all_zero(p, n));
      std::memset(p, 0xA5, n);
      if (movable) {
        EXPECT_EQ(GlobalLock(g), p);
        EXPECT_TRUE(GlobalUnlock(g));
        EXPECT_FALSE(GlobalUnlock(g));
        EXPECT_FALSE(GlobalUnlock(g));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
      }
      EXPECT_EQ(OpenResources::now().global_blocks, before.global_blocks + 1);
      EXPECT_EQ(os::GlobalFree(g), nullptr);
    }
  }
  EXPECT_EQ(OpenResources::now(), before);
}

// Two threads taking and freeing large blocks at once, as two relays' handlers
// and their applications may: no block is ever handed to both.
TEST(GlobalMemory, LargeBlocksOfTwoThreadsAreTheirsAlone) {
  constexpr SIZE_T kBytes = SIZE_T{32} << 20;
  auto worker = [](unsigned char mark, bool* ok) {
    for (int i = 0; i < 6; i++) {
      HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBytes + mark);
      auto* p = static_cast<unsigned char*>(GlobalLock(g));
      if (!p) return void(*ok = false);
      bool good = all_zero(p, kBytes + mark);
      std::memset(p, mark, kBytes + mark);
      std::this_thread::yield();
      for (SIZE_T at = 0; at < kBytes; at += 4096) good &= p[at] == mark;  // nobody else wrote here
      *ok &= good;
      GlobalUnlock(g);
      GlobalFree(g);
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(worker, static_cast<unsigned char>(1), &ok1);
  std::thread b(worker, static_cast<unsigned char>(2), &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(GlobalMemory, ZeroSizeMovableBlockCannotBeLocked) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(GlobalLock(g), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISCARDED));
  EXPECT_EQ(GlobalSize(g), 0u);
  EXPECT_EQ(GlobalFree(g), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirOwnAddress) {
  HGLOBAL g = GlobalAlloc(GPTR, 64);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(all_zero(g, 64));
  std::memset(g, 1, 64);  // usable without a lock
  EXPECT_EQ(GlobalLock(g), g);
  EXPECT_EQ(GlobalSize(g), 64u);
  EXPECT_EQ(GlobalHandle(g), g);
  GlobalUnlock(g);
  EXPECT_EQ(GlobalFree(g), nullptr);

  HGLOBAL empty = GlobalAlloc(GMEM_FIXED, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr);
}

TEST(GlobalMemory, FreedAndForgedHandlesAreRefused) {
  HGLOBAL freed = GlobalAlloc(GHND, 16);
  ASSERT_NE(freed, nullptr);
  ASSERT_EQ(GlobalFree(freed), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);  // freeing nothing succeeds

  int on_stack = 0;
  const HGLOBAL bad[] = {freed, reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x7f3c0de0)), &on_stack};
  for (HGLOBAL g : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(g));
    SetLastError(0);
    EXPECT_EQ(GlobalFree(g), g);  // the handle back: not freed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalLock(g), nullptr);  // Wine sets no error for every bad value here
    EXPECT_EQ(GlobalSize(g), 0u);
  }
  SetLastError(0);
  EXPECT_EQ(GlobalLock(freed), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(GlobalMemory, ImpossibleSizesFailCleanly) {
  SetLastError(0);
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_T{1} << 62), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GlobalAlloc(GPTR, SIZE_T{1} << 62), nullptr);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_T{1} << 62), nullptr);
}

// As the relay does: one thread fills a block and hands it over, another
// reads and frees it.
TEST(GlobalMemory, BlocksPassBetweenThreads) {
  constexpr int kBlocks = 64;
  std::vector<HGLOBAL> blocks(kBlocks);
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; i++) {
      blocks[i] = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 256);
      global_lock lock(blocks[i]);
      ASSERT_TRUE(lock);
      static_cast<unsigned char*>(lock.get())[255] = static_cast<unsigned char>(i);
    }
  });
  producer.join();
  std::thread consumer([&] {
    for (int i = 0; i < kBlocks; i++) {
      {
        global_lock lock(blocks[i]);
        ASSERT_TRUE(lock);
        EXPECT_EQ(static_cast<unsigned char*>(lock.get())[255], i);
      }
      EXPECT_EQ(GlobalFree(blocks[i]), nullptr);
    }
  });
  consumer.join();
}

TEST(Heap, BlocksAreZeroedOnRequestAndSized) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(all_zero(p, 4096));
  EXPECT_EQ(HeapSize(heap, 0, p), 4096u);
  p[4095] = 1;
  EXPECT_TRUE(HeapFree(heap, 0, p));
  void* empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, empty));
}

// The seam counts every block that is open, so tests can prove nothing leaks;
// a block that is not freed, or freeing nothing, changes nothing.
TEST(Accounting, GlobalAndHeapBlocksAreCountedWhileOpen) {
  auto before = OpenResources::now();
  HGLOBAL g = os::GlobalAlloc(GHND, 10);
  ASSERT_NE(g, nullptr);
  void* h = os::HeapAlloc(os::GetProcessHeap(), 0, 10);
  ASSERT_NE(h, nullptr);
  auto during = OpenResources::now();
  EXPECT_EQ(during.global_blocks, before.global_blocks + 1);
  EXPECT_EQ(during.heap_blocks, before.heap_blocks + 1);

  EXPECT_EQ(os::GlobalFree(nullptr), nullptr);
  EXPECT_TRUE(os::HeapFree(os::GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(OpenResources::now(), during);

  EXPECT_EQ(os::GlobalFree(g), nullptr);
  EXPECT_EQ(os::GlobalFree(g), g);  // second time: refused, and not counted again
  EXPECT_TRUE(os::HeapFree(os::GetProcessHeap(), 0, h));
  EXPECT_EQ(OpenResources::now(), before);

  {
    unique_hglobal owned(os::GlobalAlloc(GHND, 10));
    EXPECT_TRUE(owned);
    EXPECT_EQ(OpenResources::now().global_blocks, before.global_blocks + 1);
  }
  EXPECT_EQ(OpenResources::now(), before);
}

TEST(Accounting, InjectedAllocationFailuresOpenNothing) {
  auto before = OpenResources::now();
  os::seam::arm(1, 0, os::Call::GlobalAlloc);
  EXPECT_EQ(os::GlobalAlloc(GHND, 10), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  os::seam::arm(1, 0, os::Call::HeapAlloc);
  EXPECT_EQ(os::HeapAlloc(os::GetProcessHeap(), 0, 10), nullptr);
  os::seam::arm(1, 0, os::Call::GlobalFree);
  HGLOBAL g = GlobalAlloc(GHND, 10);  // straight to the system: not counted
  EXPECT_EQ(os::GlobalFree(g), g);    // injected: the block is still there
  EXPECT_EQ(GlobalSize(g), 10u);
  os::seam::disarm();
  EXPECT_EQ(GlobalFree(g), nullptr);
  EXPECT_EQ(OpenResources::now(), before);
}

}  // namespace
}  // namespace prn::test
