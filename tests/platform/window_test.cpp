// Windows, classes and message queues: what the relay and the applications
// that receive its messages rely on, on both legs.
#include "window_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace prn::test {
namespace {

using namespace std::chrono_literals;

constexpr UINT kPing = WM_APP + 1;
constexpr UINT kPong = WM_APP + 2;
constexpr UINT kKick = WM_APP + 3;
constexpr UINT kSync = WM_APP + 4;
constexpr UINT kLate = WM_APP + 5;

std::vector<UINT> lifecycle_of(std::initializer_list<UINT> l) { return l; }

// DestroyWindow of a window that is not there: Wine answers
// ERROR_ACCESS_DENIED, as we do; Windows may answer ERROR_INVALID_WINDOW_HANDLE.
void expect_destroy_refused() {
  EXPECT_THAT(GetLastError(), testing::AnyOf(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE),
                                             static_cast<DWORD>(ERROR_ACCESS_DENIED)));
}

TEST(WindowClass, NamesAreUniqueWithoutRegardToCaseAndOutliveNoWindow) {
  TestClass cls;
  wstring upper = cls.name();
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 32);
  WNDCLASSEXW again = class_info(upper.c_str());
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  Proc proc;
  // Cleared, so that a failure below reports its own error and not the 1410
  // just asked for: not every failing path of CreateWindowExW sets one.
  SetLastError(0);
  HWND by_atom = CreateWindowExW(0, MAKEINTRESOURCEW(cls.atom()), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, nullptr, &proc);
  ASSERT_NE(by_atom, nullptr) << GetLastError();
  EXPECT_FALSE(UnregisterClassW(cls.name(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(DestroyWindow(by_atom));
  SetLastError(0);
  EXPECT_TRUE(UnregisterClassW(cls.name(), nullptr)) << GetLastError();
  EXPECT_FALSE(UnregisterClassW(cls.name(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

  wstring missing = unique_name("no-such-class");
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, missing.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
            nullptr);
  // Windows answers ERROR_CANNOT_FIND_WND_CLASS (Wine's test_DialogBoxParam in
  // dlls/user32/tests/dialog.c); Wine answers ERROR_CLASS_DOES_NOT_EXIST.
  EXPECT_THAT(GetLastError(), testing::AnyOf(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS),
                                    static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST)));
}

TEST(Window, LivesFromCreateToDestroyWithItsUserData) {
  TestClass cls;
  Proc proc;
  HWND w = cls.create(&proc);
  ASSERT_NE(w, nullptr) << GetLastError();
  EXPECT_EQ(proc.lifecycle(), lifecycle_of({WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(proc.create_param, &proc);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());

  // The procedure keeps its Proc in GWLP_USERDATA; swapping it answers the old value.
  EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 1234), reinterpret_cast<LONG_PTR>(&proc));
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 1234);
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&proc));

  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_EQ(proc.lifecycle(), lifecycle_of({WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(DestroyWindow(w));
  expect_destroy_refused();
}

TEST(Window, ExtraBytesAreSlotsOfTheirOwn) {
  wstring name = unique_name("extra");
  WNDCLASSEXW wc = class_info(name.c_str(), DefWindowProcW, 2 * sizeof(LONG_PTR));
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND w = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(w, 0), 0);  // zero to start with
  EXPECT_EQ(SetWindowLongPtrW(w, 0, 11), 0);
  EXPECT_EQ(SetWindowLongPtrW(w, sizeof(LONG_PTR), 22), 0);
  EXPECT_EQ(GetWindowLongPtrW(w, 0), 11);
  EXPECT_EQ(GetWindowLongPtrW(w, sizeof(LONG_PTR)), 22);
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 0);
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(w, 2 * sizeof(LONG_PTR)), 0);  // past the end
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  EXPECT_EQ(SetWindowLongPtrW(w, sizeof(LONG_PTR) + 1, 33), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  EXPECT_EQ(GetWindowLongPtrW(w, sizeof(LONG_PTR)), 22);
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
}

TEST(Window, RefusedCreationReturnsNull) {
  TestClass cls;
  Proc refuse_create;
  refuse_create.create_result = -1;
  EXPECT_EQ(cls.create(&refuse_create), nullptr);
  // The half-made window hears only of its final end.
  EXPECT_EQ(refuse_create.lifecycle(), lifecycle_of({WM_NCCREATE, WM_CREATE, WM_NCDESTROY}));

  Proc refuse_nccreate;
  refuse_nccreate.nccreate_result = FALSE;
  EXPECT_EQ(cls.create(&refuse_nccreate), nullptr);
  EXPECT_EQ(refuse_nccreate.lifecycle(), lifecycle_of({WM_NCCREATE, WM_NCDESTROY}));
}

TEST(Window, BadWindowHandlesAreRefused) {
  TestClass cls;
  Proc proc;
  HWND stale = cls.create(&proc);
  ASSERT_TRUE(DestroyWindow(stale));
  const HWND bad[] = {stale, reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ff3c0de)), HWND_MESSAGE};
  for (HWND w : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(w));
    auto expect_bad_window = [] { EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)); };
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageW(w, kPing, 0, 0));
    expect_bad_window();
    EXPECT_EQ(SendMessageW(w, kPing, 0, 0), 0);
    expect_bad_window();
    DWORD_PTR result = 99;
    EXPECT_EQ(SendMessageTimeoutW(w, kPing, 0, 0, SMTO_NORMAL, 100, &result), 0);
    expect_bad_window();
    EXPECT_EQ(result, 0u);  // a failed send leaves no stale answer behind
    EXPECT_FALSE(DestroyWindow(w));
    expect_destroy_refused();
    EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), 0u);
    expect_bad_window();
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, w, 0, 0), -1);
    expect_bad_window();
  }
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_EQ(SendMessageW(nullptr, kPing, 0, 0), 0);
}

TEST(Messages, PostedMessagesKeepTheirOrderAndQuitComesLast) {
  on_fresh_thread([] {
    TestClass cls;
    Proc proc;
    std::vector<WPARAM> dispatched;
    proc.on_user = [&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
      dispatched.push_back(wp);
      return m;
    };
    HWND w = cls.create(&proc);
    ASSERT_NE(w, nullptr);
    for (WPARAM i = 1; i <= 3; i++) ASSERT_TRUE(PostMessageW(w, kPing, i, 0));
    ASSERT_TRUE(PostMessageW(w, kPong, 4, 40));

    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, w, kPing, kPong, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 1u);  // still queued
    ASSERT_TRUE(PeekMessageW(&msg, w, kPong, kPong, PM_REMOVE));  // the filter reaches past the others
    EXPECT_EQ(msg.hwnd, w);
    EXPECT_EQ(msg.lParam, 40);

    PostQuitMessage(7);
    ASSERT_TRUE(PostMessageW(w, kPing, 5, 0));  // posted after the quit request, still handed out first
    std::vector<WPARAM> received;
    int got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      if (msg.message != kPing) continue;
      received.push_back(msg.wParam);
      EXPECT_EQ(DispatchMessageW(&msg), static_cast<LRESULT>(kPing));
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(received, (std::vector<WPARAM>{1, 2, 3, 5}));
    EXPECT_EQ(dispatched, received);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the quit request is used up
    EXPECT_TRUE(DestroyWindow(w));
  });
}

// The quit request of PostQuitMessage passes every filter; a WM_QUIT posted
// as a message is a message like any other.
TEST(Messages, OnlyTheQuitRequestPassesEveryFilter) {
  on_fresh_thread([] {
    TestClass cls;
    Proc proc;
    HWND w = cls.create(&proc);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 9, 0));
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, w, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, kPing, kPing, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 9u);

    PostQuitMessage(3);
    ASSERT_TRUE(PeekMessageW(&msg, w, kPing, kPing, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(DestroyWindow(w));
  });
}

TEST(Messages, ThreadMessagesHaveNoWindow) {
  on_fresh_thread([] {
    ASSERT_TRUE(PostMessageW(nullptr, kPing, 1, 2));  // NULL window: a message to the own thread
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPong, 3, 4));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, kPing, kPing, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.lParam, 2);
    EXPECT_EQ(DispatchMessageW(&msg), 0);  // no procedure to run
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, kPong, kPong, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    // The -1 filter takes thread messages only.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPing, 5, 0));
    EXPECT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
  });
}

// System messages whose parameters carry pointers can only be sent: a post
// of one fails with ERROR_MESSAGE_SYNC_ONLY before anything else is looked
// at, and queues nothing. Their neighbours, and the same numbers from
// WM_USER up, post as usual.
TEST(Messages, MessagesThatCarryPointersCannotBePosted) {
  on_fresh_thread([] {
    TestClass cls;
    Proc proc;
    HWND w = cls.create(&proc);
    ASSERT_NE(w, nullptr);
    const HWND gone = cls.create(&proc);
    ASSERT_TRUE(DestroyWindow(gone));
    struct Message {
      const char* name;
      UINT number;
      WPARAM wparam = 0;
    };
    const Message refused[] = {
        {"WM_CREATE", 0x0001},         {"WM_SETTEXT", 0x000C},          {"WM_GETTEXT", 0x000D},
        {"WM_GETMINMAXINFO", 0x0024},  {"WM_DRAWITEM", 0x002B},         {"WM_MEASUREITEM", 0x002C},
        {"WM_DELETEITEM", 0x002D},     {"WM_COMPAREITEM", 0x0039},      {"WM_WINDOWPOSCHANGING", 0x0046},
        {"WM_WINDOWPOSCHANGED", 0x0047}, {"WM_COPYDATA", 0x004A},       {"WM_HELP", 0x0053},
        {"WM_STYLECHANGING", 0x007C},  {"WM_STYLECHANGED", 0x007D},     {"WM_NCCREATE", 0x0081},
        {"WM_NCCALCSIZE", 0x0083},     {"LB_ADDSTRING", 0x0180},        {"WM_SIZING", 0x0214},
        {"WM_DEVICECHANGE with a record", 0x0219, 0x8000},              {"WM_ASKCBFORMATNAME", 0x030C},
    };
    const Message posted[] = {
        {"WM_NULL", 0x0000},  {"WM_DESTROY", 0x0002}, {"WM_CLOSE", 0x0010}, {"WM_DEVICECHANGE", 0x0219, 0x0007},
        {"WM_USER + WM_SETTEXT", WM_USER + 0x000C}, {"WM_APP + WM_COPYDATA", WM_APP + 0x004A},
    };
    for (const Message& m : refused) {
      SCOPED_TRACE(m.name);
      const HWND targets[] = {w, nullptr, gone};
      for (HWND target : targets) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(target, m.number, m.wparam, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
      }
      SetLastError(0);
      EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), m.number, m.wparam, 1));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
    }
    for (const Message& m : posted) {
      SCOPED_TRACE(m.name);
      EXPECT_TRUE(PostMessageW(w, m.number, m.wparam, 2));
      EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), m.number, m.wparam, 3));
    }
    MSG msg{};
    std::vector<UINT> queued;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_NE(msg.lParam, 1) << msg.message;  // nothing refused was queued
      if (msg.lParam == 2 || msg.lParam == 3) queued.push_back(msg.message);
    }
    std::vector<UINT> expected;
    for (const Message& m : posted) expected.insert(expected.end(), {m.number, m.number});
    EXPECT_EQ(queued, expected);
    EXPECT_TRUE(DestroyWindow(w));
  });
}

TEST(CrossThread, PostsArriveInOrderAndSendsRunOnTheWindowThread) {
  TestClass cls;
  Proc proc;
  std::vector<WPARAM> posted;
  std::atomic<bool> in_send_seen{false};
  std::thread::id ran_on;
  proc.on_user = [&](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == kPing) posted.push_back(wp);
    if (m == kPong) {
      ran_on = std::this_thread::get_id();
      in_send_seen = InSendMessage() != FALSE;
      return static_cast<LRESULT>(wp + static_cast<WPARAM>(lp));
    }
    return 0;
  };
  WindowThread t(cls, &proc);
  EXPECT_EQ(GetWindowThreadProcessId(t.hwnd(), nullptr), t.thread_id());
  EXPECT_NE(t.thread_id(), GetCurrentThreadId());
  for (WPARAM i = 0; i < 200; i++) ASSERT_TRUE(PostMessageW(t.hwnd(), kPing, i, 0));

  EXPECT_EQ(SendMessageW(t.hwnd(), kPong, 40, 2), 42);
  EXPECT_EQ(ran_on, t.id());
  EXPECT_TRUE(in_send_seen);
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(t.hwnd(), kPong, 5, 6, SMTO_NORMAL, 20000, &result), 0);
  EXPECT_EQ(result, 11u);
  EXPECT_NE(SendMessageTimeoutW(t.hwnd(), kPong, 1, 1, SMTO_BLOCK | SMTO_ABORTIFHUNG, 20000, &result), 0);
  EXPECT_EQ(result, 2u);
  EXPECT_NE(SendMessageTimeoutW(t.hwnd(), kPong, 1, 1, SMTO_NORMAL, 20000, nullptr), 0);
  MSG foreign{};  // another thread's window: not ours to dispatch to
  foreign.hwnd = t.hwnd();
  foreign.message = kPong;
  ran_on = {};
  EXPECT_EQ(DispatchMessageW(&foreign), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
  EXPECT_EQ(ran_on, std::thread::id{});
  EXPECT_FALSE(DestroyWindow(t.hwnd()));  // only its own thread may
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(t.hwnd()));

  t.stop();  // the loop has run dry of posts before it took WM_CLOSE
  ASSERT_EQ(posted.size(), 200u);
  for (WPARAM i = 0; i < 200; i++) EXPECT_EQ(posted[i], i);
}

TEST(CrossThread, SentMessagesAreHandledBeforeQueuedOnes) {
  TestClass cls;
  Proc proc;
  std::vector<UINT> order;
  std::atomic<bool> kicked{false};
  proc.on_user = [&](HWND w, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kKick) {
      PostMessageW(w, kPing, 0, 0);  // queued first ...
      kicked = true;
      EXPECT_TRUE(wait_for_pending_send());  // ... then a send arrives while we are busy
      return 0;
    }
    order.push_back(m);
    return 0;
  };
  WindowThread t(cls, &proc);
  ASSERT_TRUE(PostMessageW(t.hwnd(), kKick, 0, 0));
  ASSERT_TRUE(eventually([&] { return kicked.load(); }));
  EXPECT_NE(SendMessageTimeoutW(t.hwnd(), kPong, 0, 0, SMTO_NORMAL, 20000, nullptr), 0);
  t.stop();
  EXPECT_EQ(order, (std::vector<UINT>{kPong, kPing}));
}

TEST(CrossThread, SendToOwnThreadCallsTheProcedureAndIgnoresTheTimeout) {
  TestClass cls;
  Proc proc;
  BOOL in_send = TRUE;
  proc.on_user = [&](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT {
    in_send = InSendMessage();
    std::this_thread::sleep_for(50ms);  // far beyond the time-out below
    return static_cast<LRESULT>(wp * 2);
  };
  HWND w = cls.create(&proc);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SendMessageW(w, kPing, 4, 0), 8);
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(w, kPing, 21, 0, SMTO_NORMAL, 1, &result), 0);
  EXPECT_EQ(result, 42u);
  EXPECT_FALSE(in_send);
  EXPECT_TRUE(DestroyWindow(w));
}

// A send that times out before the window's thread took it is never
// delivered; the relay counts on that when it decides about its buffers.
TEST(CrossThread, TimedOutSendNotYetTakenIsWithdrawn) {
  TestClass cls;
  Proc proc;
  std::atomic<bool> kicked{false}, sender_back{false}, late_ran{false};
  proc.on_user = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kKick) {
      kicked = true;
      EXPECT_TRUE(wait_for_pending_send());
      EXPECT_TRUE(eventually([&] { return sender_back.load(); }));
    }
    if (m == kLate) late_ran = true;
    return 1;
  };
  WindowThread t(cls, &proc);
  ASSERT_TRUE(PostMessageW(t.hwnd(), kKick, 0, 0));
  ASSERT_TRUE(eventually([&] { return kicked.load(); }));
  DWORD_PTR result = 99;
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutW(t.hwnd(), kLate, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(result, 0u);
  sender_back = true;
  // Sends are handled in order: once this one is answered, the withdrawn one would have run.
  EXPECT_NE(SendMessageTimeoutW(t.hwnd(), kSync, 0, 0, SMTO_NORMAL, 20000, nullptr), 0);
  EXPECT_FALSE(late_ran);
  t.stop();
  EXPECT_FALSE(late_ran);
}

TEST(CrossThread, TimedOutSendAlreadyTakenRunsToItsEnd) {
  TestClass cls;
  Proc proc;
  std::atomic<bool> sender_back{false}, started{false};
  proc.on_user = [&](HWND, UINT m, WPARAM, LPARAM lp) -> LRESULT {
    if (m != kLate) return 0;
    started = true;
    EXPECT_TRUE(eventually([&] { return sender_back.load(); }));
    reinterpret_cast<std::atomic<int>*>(lp)->store(42);  // written after the sender gave up
    return 1;
  };
  WindowThread t(cls, &proc);
  auto buffer = std::make_unique<std::atomic<int>>(0);  // must outlive the procedure
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutW(t.hwnd(), kLate, 0, reinterpret_cast<LPARAM>(buffer.get()), SMTO_NORMAL, 100,
                                nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_TRUE(started);
  EXPECT_EQ(buffer->load(), 0);
  sender_back = true;
  EXPECT_TRUE(eventually([&] { return buffer->load() == 42; }));
  t.stop();
}

// A thread waiting for its send to be answered handles what is sent to it
// meanwhile, so two threads that send to each other do not lock up; with
// SMTO_BLOCK it does not.
TEST(CrossThread, WaitingSenderHandlesSendsToItsOwnThreadUnlessBlocked) {
  TestClass cls;
  Proc first_proc, second_proc;
  std::atomic<HWND> first{nullptr}, second{nullptr};
  std::atomic<int> echoes{0};
  std::atomic<DWORD> echo_error{0};
  std::atomic<UINT> echo_timeout{20000};
  first_proc.on_user = [&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
    if (m == kPing) {  // ask the other thread, which asks us back
      DWORD_PTR r = 0;
      UINT flags = wp ? SMTO_BLOCK : SMTO_NORMAL;
      if (!SendMessageTimeoutW(second, kPing, 0, 0, flags, 20000, &r)) return -1;
      return static_cast<LRESULT>(r) + 1;
    }
    if (m == kPong) echoes++;
    return m == kPong ? 5 : 0;
  };
  second_proc.on_user = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m != kPing) return 0;
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutW(first, kPong, 0, 0, SMTO_NORMAL, echo_timeout, &r)) {
      echo_error = GetLastError();
      return 100;
    }
    return static_cast<LRESULT>(r) + 1;
  };
  WindowThread a(cls, &first_proc), b(cls, &second_proc);
  first = a.hwnd();
  second = b.hwnd();

  DWORD_PTR result = 0;
  ASSERT_NE(SendMessageTimeoutW(a.hwnd(), kPing, 0, 0, SMTO_NORMAL, 20000, &result), 0);
  EXPECT_EQ(result, 7u);  // 5 from the echo, +1 on each way back
  EXPECT_EQ(echoes, 1);

  echo_timeout = 200;  // the first thread will not take it: let it time out soon
  ASSERT_NE(SendMessageTimeoutW(a.hwnd(), kPing, 1, 0, SMTO_NORMAL, 20000, &result), 0);
  EXPECT_EQ(result, 101u);  // the echo timed out: the first thread did not take it
  EXPECT_EQ(echo_error, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_NE(SendMessageTimeoutW(a.hwnd(), kSync, 0, 0, SMTO_NORMAL, 20000, nullptr), 0);
  EXPECT_EQ(echoes, 1);  // and it was withdrawn, not handled late
}

TEST(CrossThread, WindowsOfAnEndedThreadAreGone) {
  TestClass cls;
  Proc proc;
  HWND w = nullptr;
  std::thread([&] { w = cls.create(&proc); }).join();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessageW(w, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessageW(w, kPing, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessageTimeoutW(w, kPing, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(CrossThread, SenderIsReleasedWhenTheWindowThreadEnds) {
  TestClass cls;
  Proc proc;
  std::atomic<HWND> w{nullptr};
  std::atomic<bool> handled{false};
  proc.on_user = [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    handled = true;
    return 1;
  };
  std::thread owner([&] {
    w = cls.create(&proc);
    EXPECT_TRUE(wait_for_pending_send());
    // Ends without looking at its queue again.
  });
  ASSERT_TRUE(eventually([&] { return w.load() != nullptr; }));
  std::atomic<bool> back{false};
  LRESULT r = -1;
  std::thread sender([&] {
    r = SendMessageW(w, kPing, 0, 0);
    back = true;
  });
  EXPECT_TRUE(eventually([&] { return back.load(); }));
  owner.join();
  sender.join();
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(IsWindow(w));
}

}  // namespace
}  // namespace prn::test
