// Limits of our own message queues that Wine does not share, so they are
// pinned on the native leg only.
#include "../window_fixture.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace prn::test {
namespace {

// Windows caps a thread's posted messages at 10,000 and fails the next post
// with ERROR_NOT_ENOUGH_QUOTA; Wine has no cap, so this runs natively only.
TEST(PostLimit, TenThousandQueuedThenQuotaError) {
  on_fresh_thread([] {
    TestClass cls;
    Proc proc;
    HWND w = cls.create(&proc);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 9999; i++) ASSERT_TRUE(PostMessageW(w, WM_APP, static_cast<WPARAM>(i), 0)) << i;
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 9999, 0));  // thread messages count too
    EXPECT_FALSE(PostMessageW(w, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_FALSE(PostMessageW(nullptr, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));

    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(PostMessageW(w, WM_APP, 10000, 0));  // room for one again
    EXPECT_TRUE(DestroyWindow(w));  // takes its queued messages with it
    int left = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) left++;
    EXPECT_EQ(left, 1);  // only the thread message
  });
}

// A broadcast reaches every top-level window of the process, on its own
// thread or another, and no message-only window. Top-level windows need a
// display under Wine, so this is pinned natively only, in a process of its
// own: a broadcast also reaches whatever windows other tests left, and a
// send waits for each of them.
PRN_PEER(broadcast_reach) {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "broadcast: %s\n", what);
      failures++;
    }
  };
  TestClass cls;
  std::atomic<int> peer_posts{0}, peer_sends{0};
  Proc peer_proc;
  peer_proc.on_user = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    (m == WM_APP ? peer_posts : peer_sends)++;
    return 5;
  };
  std::promise<HWND> made;
  std::thread peer([&] {
    HWND top = cls.create(&peer_proc, nullptr);
    made.set_value(top);
    MSG msg;
    while (top && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  });
  HWND peer_top = made.get_future().get();
  Proc mine, hidden;
  int my_sends = 0, hidden_sends = 0;
  mine.on_user = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == WM_APP + 1 ? ++my_sends : 0; };
  hidden.on_user = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == WM_APP + 1 ? ++hidden_sends : 0; };
  HWND own_top = cls.create(&mine, nullptr);
  HWND message_only = cls.create(&hidden);
  check(peer_top && own_top && message_only, "the windows are made");

  check(PostMessageW(HWND_BROADCAST, WM_APP, 0, 0), "the post succeeds");
  MSG msg;
  std::vector<HWND> queued;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) queued.push_back(msg.hwnd);
  check(queued == std::vector<HWND>{own_top}, "of this thread's windows only the top-level one got the post");
  DWORD_PTR result = 0;
  check(SendMessageTimeoutW(HWND_BROADCAST, WM_APP + 1, 0, 0, SMTO_NORMAL, 20000, &result) && result == 1,
        "the send succeeds with the result 1");
  check(my_sends == 1 && hidden_sends == 0, "the own top-level window got the send, the message-only one not");
  check(peer_sends == 1, "the other thread's window got the send");
  // The thread id is taken first: once WM_CLOSE has destroyed the window it
  // would read 0, the quit would go nowhere and the join would wait for ever.
  const DWORD peer_thread = GetWindowThreadProcessId(peer_top, nullptr);
  PostMessageW(peer_top, WM_CLOSE, 0, 0);
  PostThreadMessageW(peer_thread, WM_QUIT, 0, 0);
  peer.join();
  check(peer_posts == 1, "the other thread's window got the post");
  DestroyWindow(own_top);
  DestroyWindow(message_only);
  return failures;
}

TEST(Broadcast, ReachesTopLevelWindowsOnly) { EXPECT_EQ(run_peer("broadcast_reach"), 0); }

// Window handles are checked, not followed: values that were never handed
// out, and values that differ from a live one in the generation only.
TEST(WindowHandles, ForgedValuesNearALiveOneAreRefused) {
  TestClass cls;
  Proc proc;
  HWND w = cls.create(&proc);
  ASSERT_NE(w, nullptr);
  auto v = reinterpret_cast<uintptr_t>(w);
  const uintptr_t forged[] = {v + 0x10000, v ^ 0x8000, v + 1, uintptr_t{1} << 40, ~uintptr_t{0}};
  for (uintptr_t f : forged) {
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(f))) << f;
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(f), WM_APP, 0, 0)) << f;
  }
  EXPECT_FALSE(IsWindow(HWND_BROADCAST));  // a destination, never a window
  EXPECT_TRUE(DestroyWindow(w));
}

// Wine accepts thread id 0 here (Windows refuses it), so this is native only.
TEST(ThreadMessages, UnknownThreadIdsAreRefused) {
  for (DWORD id : {DWORD{0}, DWORD{0xfffffff0}}) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  }
}

// A thread that has not looked at its queue for 5 s counts as hung: a send
// with SMTO_ABORTIFHUNG gives up at once instead of waiting its time-out.
TEST(CrossThread, AbortIfHungGivesUpOnAThreadThatStoppedLooking) {
  TestClass cls;
  Proc proc;
  std::atomic<bool> release{false}, busy{false};
  proc.on_user = [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    busy = true;
    EXPECT_TRUE(eventually([&] { return release.load(); }, std::chrono::seconds(60)));
    return 0;
  };
  WindowThread t(cls, &proc);
  ASSERT_TRUE(PostMessageW(t.hwnd(), WM_APP, 0, 0));
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageTimeoutW(t.hwnd(), WM_APP + 1, 0, 0, SMTO_ABORTIFHUNG, 60000, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the full time-out
  release = true;
}

// Wine without a display makes only message-only windows, so windows with a
// real owner are pinned on the native leg only.
TEST(Window, OwnedWindowsGoWithTheirOwner) {
  TestClass cls;
  Proc owner_proc, owned_proc;
  HWND owner = cls.create(&owner_proc);
  ASSERT_NE(owner, nullptr);
  HWND owned = cls.create(&owned_proc, owner);
  ASSERT_NE(owned, nullptr) << GetLastError();
  EXPECT_TRUE(DestroyWindow(owner));
  EXPECT_FALSE(IsWindow(owned));
  EXPECT_EQ(owned_proc.lifecycle(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

// A procedure must be given; RegisterClassExW refuses what it could not call.
TEST(WindowClass, MalformedRegistrationsAreRefused) {
  wstring name = unique_name("cls");
  const WNDCLASSEXW good = class_info(name.c_str());
  auto refused = [](WNDCLASSEXW wc) {
    SetLastError(0);
    return RegisterClassExW(&wc) == 0 && GetLastError() == static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  };
  WNDCLASSEXW c = good;
  c.lpfnWndProc = nullptr;
  EXPECT_TRUE(refused(c));
  c = good;
  c.cbSize = 0;
  EXPECT_TRUE(refused(c));
  c = good;
  c.lpszClassName = nullptr;
  EXPECT_TRUE(refused(c));
  c = good;
  c.cbWndExtra = -1;
  EXPECT_TRUE(refused(c));
  EXPECT_EQ(RegisterClassExW(nullptr), 0);
  EXPECT_NE(RegisterClassExW(&good), 0);
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
}

}  // namespace
}  // namespace prn::test
