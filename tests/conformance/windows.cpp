// Windows and messages: classes, message-only windows, posts and sends
// across threads, time-outs and what a failed send leaves in its result,
// retrieval filters, the pointer-carrying system messages that cannot be
// posted, the post limit, and windows that are gone.
#include "conformance/conformance.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace prn::conformance {
namespace {

// Messages the scripted procedure acts on; every other one from WM_USER up
// is only noted.
constexpr UINT kGate = WM_USER + 100;       // notes itself once the gate opens
constexpr UINT kUntilSend = WM_USER + 101;  // returns once a send waits for its thread
constexpr UINT kAnswer = WM_USER + 102;     // returns 2 * wParam + 1
constexpr UINT kSendBack = WM_USER + 103;   // sends kAnswer to the window in wParam
constexpr UINT kQuit = WM_USER + 104;       // ends the owning thread's loop
constexpr UINT kInSend = WM_USER + 105;     // returns InSendMessage()
constexpr UINT kEndOnSend = WM_USER + 106;  // once a send waits: its thread ends, leaving its windows
constexpr UINT kReplyEarly = WM_USER + 107;  // ReplyMessage(7) (twice), then the gate; returns 9
constexpr UINT kHoldForSend = WM_USER + 108;  // once a send waits: started, then the gate
constexpr DWORD kHang = Thread::kHangMs;

// What a window's procedure does and saw; its address is the window's
// creation parameter and then its GWLP_USERDATA.
struct Script {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // a blocking procedure began
  std::atomic<int> count{0};
  std::atomic<UINT> log[32] = {};  // offsets from WM_USER, in order
  std::atomic<WPARAM> wparam{0};   // of the last message noted
  std::atomic<DWORD> thread{0};    // that ran the last procedure
  std::atomic<bool> finished{false};
  std::atomic<bool> end_thread{false};  // the owning thread's loop ends after this message
  std::atomic<int> nulls{0};            // WM_NULL messages its procedure got
  std::atomic<int> replied{-1}, replied_again{-1};  // what ReplyMessage answered in kReplyEarly

  Script() = default;
  Script(const Script&) = delete;
  ~Script() {
    SetEvent(gate);
    CloseHandle(gate);
    CloseHandle(started);
  }
  void note(UINT message, WPARAM wp) {
    int i = count.load();
    if (i < 32) log[i] = message - WM_USER;
    wparam = wp;
    count = i + 1;
  }
  bool saw(UINT message) const {
    for (int i = 0; i < count && i < 32; i++)
      if (log[i] == message - WM_USER) return true;
    return false;
  }
  std::string order() const {
    std::string s;
    for (int i = 0; i < count && i < 32; i++) s += (i ? "," : "") + std::to_string(log[i]);
    return "order=" + (s.empty() ? std::string("-") : s);
  }
};

bool send_pending() { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }

// Polls only to see a send arrive; kHang only ends a hang.
void wait_for_send() {
  for (DWORD waited = 0; !send_pending() && waited < kHang; waited++) Sleep(1);
}

Script* script_of(HWND hwnd) { return reinterpret_cast<Script*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK script_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  Script* s = script_of(hwnd);
  if (s && message == WM_NULL) s->nulls++;
  if (!s || message < WM_USER) return DefWindowProcW(hwnd, message, wp, lp);
  s->thread = GetCurrentThreadId();
  switch (message) {
    case kGate:
      SetEvent(s->started);
      WaitForSingleObject(s->gate, kHang);
      s->finished = true;
      s->note(message, wp);
      return 0;
    case kUntilSend:
      SetEvent(s->started);
      wait_for_send();
      return 0;
    case kAnswer: s->note(message, wp); return static_cast<LRESULT>(2 * wp + 1);
    case kSendBack:
      s->note(message, wp);
      return SendMessageW(reinterpret_cast<HWND>(wp), kAnswer, 20, 0) + 1000;
    case kQuit: PostQuitMessage(0); return 0;
    case kInSend: return InSendMessage();
    case kEndOnSend:
      SetEvent(s->started);
      wait_for_send();
      s->end_thread = true;
      return 0;
    case kReplyEarly:
      s->replied = ReplyMessage(7);
      s->replied_again = ReplyMessage(8);
      SetEvent(s->started);
      WaitForSingleObject(s->gate, kHang);
      s->finished = true;
      return 9;
    case kHoldForSend:
      wait_for_send();
      SetEvent(s->started);
      WaitForSingleObject(s->gate, kHang);
      return 0;
    default: s->note(message, wp); return 0;
  }
}

// The area's window class, registered once per run under a unique name.
LPCWSTR window_class() {
  static const wstring name = unique_name("window");
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = script_proc;
    wc.lpszClassName = name.c_str();
    return RegisterClassExW(&wc);
  }();
  return atom ? name.c_str() : nullptr;
}

HWND make_window(Script* s, HWND parent = HWND_MESSAGE, DWORD style = 0, DWORD ex_style = 0) {
  return CreateWindowExW(ex_style, window_class(), nullptr, style, 0, 0, 0, 0, parent, nullptr, nullptr, s);
}

// A thread that owns a message-only window and runs its message loop until
// kQuit; it destroys the window on the way out unless told to leave it.
class Peer {
 public:
  explicit Peer(Script* s, bool leave_window = false)
      : thread_([this, s, leave_window] {
          hwnd_ = make_window(s);
          tid_ = GetCurrentThreadId();
          SetEvent(ready_.get());
          if (!hwnd_) return;
          MSG msg;
          while (!s->end_thread && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
          if (!leave_window && !s->end_thread) DestroyWindow(hwnd_);
        }) {
    WaitForSingleObject(ready_.get(), kHang);
  }
  ~Peer() { stop(); }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }
  // Ends the loop and waits for the thread; true once it has ended.
  bool stop() {
    if (!stopped_) {
      stopped_ = true;
      if (IsWindow(hwnd_)) PostMessageW(hwnd_, kQuit, 0, 0);
      else PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    }
    return thread_.join();
  }

 private:
  unique_event ready_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
  bool stopped_ = false;
  Thread thread_;  // last: it starts once the members above exist
};

// A message number as printed: offsets from WM_USER, system ones in hex.
std::string message_name(UINT m) {
  if (m >= WM_USER) return std::to_string(static_cast<int>(m - WM_USER));
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%03X", m);
  return buf;
}

std::string retrieved(BOOL r, const MSG& m) {
  return r > 0 ? join(num("r", r), "m=" + message_name(m.message)) : num("r", r);
}

// What is left in the calling thread's queue, oldest first.
std::string drain() {
  std::string s;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) s += (s.empty() ? "" : ",") + message_name(m.message);
  return "left=" + (s.empty() ? std::string("-") : s);
}

// A set of message numbers as ranges: "0x00C-0x00D,0x04A".
std::string ranges(const char* key, const bool* set, UINT n) {
  std::string s;
  for (UINT i = 0; i < n;) {
    if (!set[i]) {
      i++;
      continue;
    }
    UINT j = i;
    while (j + 1 < n && set[j + 1]) j++;
    s += (s.empty() ? "" : ",") + message_name(i) + (j > i ? "-" + message_name(j) : "");
    i = j + 1;
  }
  return std::string(key) + "=" + (s.empty() ? "-" : s);
}

// ---- Classes and message-only windows ------------------------------------------

void message_only_window() {
  Script s;
  HWND w = make_window(&s);
  report("create", join(handle(w), num("IsWindow", IsWindow(w)),
                        num("own_thread", GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId())));
  std::string destroyed = ok(DestroyWindow(w));
  report("destroy", join(destroyed, num("IsWindow", IsWindow(w))));
  report("destroy_again", ok(DestroyWindow(w)));
}

void class_registration() {
  const wstring name = unique_name("class");
  wstring upper = name;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = name.c_str();
  ATOM atom = RegisterClassExW(&wc);
  report("register", ok(atom != 0));
  wc.lpszClassName = upper.c_str();
  report("again_other_case", ok(RegisterClassExW(&wc) != 0));
  wc.lpszClassName = name.c_str();
  wc.cbSize = sizeof wc - 4;
  report("bad_size", ok(RegisterClassExW(&wc) != 0));
  HWND w = CreateWindowExW(0, MAKEINTRESOURCEW(atom), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  report("create_by_atom", handle(w));
  report("unregister_with_window", ok(UnregisterClassW(name.c_str(), nullptr)));
  DestroyWindow(w);
  report("unregister_other_case", ok(UnregisterClassW(upper.c_str(), nullptr)));
  report("unregister_again", ok(UnregisterClassW(name.c_str(), nullptr)));
  report("create_unregistered",
         handle(CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)));
}

// ---- Across threads ----------------------------------------------------------------

void post_across_threads() {
  Script s;
  Peer p(&s);
  std::string posted = ok(PostMessageW(p.hwnd(), WM_USER + 1, 7, 0));
  PostMessageW(p.hwnd(), WM_USER + 2, 8, 0);
  p.stop();  // its kQuit comes after both
  report(join(posted, s.order(), num("wParam", s.wparam), num("on_peer", s.thread == p.tid())));
}

void send_across_threads() {
  Script s;
  Peer p(&s);
  LRESULT r = SendMessageW(p.hwnd(), kAnswer, 20, 0);
  report("send", join(num("r", r), num("on_peer", s.thread == p.tid())));
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(p.hwnd(), kAnswer, 5, 0, SMTO_NORMAL, kHang, &result) != 0);
  report("timeout_send", join(sent, num("result", result)));
  report("in_send", num("r", SendMessageW(p.hwnd(), kInSend, 0, 0)));
}

// A send to a window of the own thread is a call: no queue, no time-out.
void send_own_thread() {
  Script s;
  HWND w = make_window(&s);
  report("send", num("r", SendMessageW(w, kAnswer, 1, 0)));
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(w, kAnswer, 3, 0, SMTO_NORMAL, 0, &result) != 0);
  report("timeout_0", join(sent, num("result", result)));
  report("in_send", num("r", SendMessageW(w, kInSend, 0, 0)));
  DestroyWindow(w);
}

// A send the busy thread never took is withdrawn when its time-out ends.
void send_timeout_withdrawn() {
  Script s;
  Peer p(&s);
  PostMessageW(p.hwnd(), kGate, 0, 0);
  WaitForSingleObject(s.started, kHang);
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(p.hwnd(), kAnswer, 1, 0, SMTO_NORMAL, 100, &result) != 0);
  report("send", join(sent, num("result", result)));
  SetEvent(s.gate);
  SendMessageW(p.hwnd(), WM_NULL, 0, 0);  // handled after anything still queued for it
  report("delivered_later", num("r", s.saw(kAnswer)));
}

// A send whose procedure already runs when the time-out ends runs on to its
// end. The idle peer takes the send at once; the time-out only has to be
// long enough for that on a loaded machine.
void send_timeout_running() {
  Script s;
  Peer p(&s);
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(p.hwnd(), kGate, 0, 0, SMTO_NORMAL, 1000, &result) != 0);
  report("send", join(sent, num("result", result)));
  report("running", join(num("started", WaitForSingleObject(s.started, 0) == WAIT_OBJECT_0),
                         num("finished", s.finished)));
  SetEvent(s.gate);
  SendMessageW(p.hwnd(), WM_NULL, 0, 0);
  report("after_gate", num("finished", s.finished));
}

// Sent messages are handled before posted ones, whichever came first.
void sent_before_posted() {
  Script s;
  Peer p(&s);
  PostMessageW(p.hwnd(), kUntilSend, 0, 0);
  WaitForSingleObject(s.started, kHang);
  PostMessageW(p.hwnd(), WM_USER + 1, 0, 0);
  LRESULT r = SendMessageW(p.hwnd(), kAnswer, 0, 0);
  p.stop();
  report(join(num("r", r), s.order()));
}

// A thread waiting for its own send handles the sends made to it meanwhile.
void send_nested() {
  Script mine, theirs;
  HWND w = make_window(&mine);
  Peer p(&theirs);
  LRESULT r = SendMessageW(p.hwnd(), kSendBack, reinterpret_cast<WPARAM>(w), 0);
  report(join(num("r", r), num("handled_here", mine.saw(kAnswer) && mine.thread == GetCurrentThreadId())));
  DestroyWindow(w);
}

// ---- Retrieval and filters ---------------------------------------------------------

void peek_filters() {
  Script s1, s2;
  HWND w1 = make_window(&s1), w2 = make_window(&s2);
  MSG m{};
  report("empty", num("r", PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)));
  PostMessageW(w1, WM_USER + 1, 0, 0);
  PostMessageW(w2, WM_USER + 5, 0, 0);
  PostMessageW(w1, WM_USER + 10, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 20, 0, 0);
  BOOL r = PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  report("noremove", retrieved(r, m));
  r = PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  report("noremove_again", retrieved(r, m));
  r = PeekMessageW(&m, nullptr, WM_USER + 4, WM_USER + 6, PM_REMOVE);
  report("range", join(retrieved(r, m), num("for_w2", m.hwnd == w2)));
  r = PeekMessageW(&m, w1, WM_USER + 4, WM_USER + 6, PM_REMOVE);
  report("window_and_range_none", retrieved(r, m));
  r = PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE);
  report("thread_messages_only", join(retrieved(r, m), num("hwnd_null", m.hwnd == nullptr)));
  r = PeekMessageW(&m, w1, WM_USER + 10, WM_USER + 10, PM_REMOVE);
  report("window_and_range", retrieved(r, m));
  PostMessageW(w2, WM_USER + 30, 0, 0);
  r = GetMessageW(&m, w1, 0, 0);
  report("get_window", retrieved(r, m));
  report("left", drain());
  PostMessageW(w1, WM_USER + 2, 0, 0);
  r = PeekMessageW(&m, nullptr, WM_USER + 3, WM_USER + 1, PM_REMOVE);
  report("reversed_range", retrieved(r, m));
  report("left_after_reversed", drain());
  DestroyWindow(w1);
  DestroyWindow(w2);
  report("peek_gone_window", ok(PeekMessageW(&m, w1, 0, 0, PM_REMOVE)));
  SetLastError(0);
  r = GetMessageW(&m, w1, 0, 0);
  report("get_gone_window", join(num("r", r), num("e", GetLastError())));
}

// PostMessageW(NULL) posts a thread message to the calling thread.
void post_null_window() {
  std::string posted = ok(PostMessageW(nullptr, WM_USER + 1, 9, 0));
  MSG m{};
  BOOL r = PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE);
  report(join(posted, retrieved(r, m), num("wParam", m.wParam)));
}

void wm_null() {
  Script s;
  Peer p(&s);
  report("send", num("r", SendMessageW(p.hwnd(), WM_NULL, 0, 0)));
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(p.hwnd(), WM_NULL, 0, 0, SMTO_NORMAL, kHang, &result) != 0);
  report("timeout_send", join(sent, num("result", result)));
  HWND w = make_window(&s);
  std::string posted = ok(PostMessageW(w, WM_NULL, 5, 0));
  MSG m{};
  BOOL r = PeekMessageW(&m, w, 0, 0, PM_REMOVE);
  report("post", join(posted, retrieved(r, m), num("wParam", m.wParam)));
  DestroyWindow(w);
}

void wm_quit() {
  Script s;
  HWND w = make_window(&s);
  MSG m{};
  PostQuitMessage(5);
  PostMessageW(w, WM_USER + 1, 0, 0);
  BOOL r = GetMessageW(&m, nullptr, 0, 0);
  report("posted_before_quit", retrieved(r, m));
  r = GetMessageW(&m, nullptr, WM_USER, WM_USER + 10);  // the quit request passes any filter
  report("quit_through_filter", join(retrieved(r, m), num("wParam", m.wParam), num("hwnd_null", m.hwnd == nullptr)));
  report("quit_taken", num("r", PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)));
  PostQuitMessage(6);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  std::string kept = retrieved(r, m);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  std::string taken = retrieved(r, m);
  report("peek_quit", join(kept, taken, num("then", PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))));
  PostMessageW(w, WM_QUIT, 3, 0);
  r = GetMessageW(&m, nullptr, 0, 0);
  report("posted_quit", join(num("r", r), num("wParam", m.wParam), num("to_window", m.hwnd == w)));
  PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 4, 0);
  r = GetMessageW(&m, nullptr, 0, 0);
  report("thread_quit", join(num("r", r), num("wParam", m.wParam)));
  PostMessageW(w, WM_QUIT, 3, 0);
  r = PeekMessageW(&m, nullptr, WM_USER, WM_USER + 10, PM_REMOVE);
  report("posted_quit_filtered", join(retrieved(r, m), drain()));
  DestroyWindow(w);
}

// ---- Thread messages -----------------------------------------------------------------

void post_thread_message() {
  Script s;
  Peer p(&s);
  std::string posted = ok(PostThreadMessageW(p.tid(), WM_USER + 1, 0, 0));
  report("to_peer", posted);
  DWORD tid = p.tid();
  p.stop();
  report("to_ended_thread", ok(PostThreadMessageW(tid, WM_USER + 1, 0, 0)));

  // A thread that never touched windows or messages has no queue yet.
  unique_event gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD idle = 0;
  std::atomic<bool> known{false};
  Thread t([&] {
    idle = GetCurrentThreadId();
    known = true;
    WaitForSingleObject(gate.get(), kHang);
  });
  while (!known) Sleep(1);
  report("to_thread_without_queue", ok(PostThreadMessageW(idle, WM_USER + 1, 0, 0)));
  SetEvent(gate.get());
  t.join();
}

// Every message number below WM_USER, posted to a window and to a thread:
// those that carry pointers must be sent, so posting them fails and queues
// nothing. WM_QUIT is left out of the thread walk: it is the quit request.
// So are the DDE messages: their lParam is a pair of DDE handles that Wine
// packs when they are posted, a machinery nothing here uses.
constexpr UINT kDdeFirst = 0x03E0, kDdeLast = 0x03E8;

void post_pointer_messages() {
  Script s;
  HWND w = make_window(&s);
  struct Walk {
    const char* step;
    bool to_window;
  } const walks[] = {{"window", true}, {"thread", false}};
  for (const Walk& walk : walks) {
    static bool refused[WM_USER], queued[WM_USER], accepted[WM_USER];
    std::string other_errors;
    int n_accepted = 0, n_queued = 0;
    for (UINT m = 0; m < WM_USER; m++) {
      refused[m] = queued[m] = accepted[m] = false;
      if ((!walk.to_window && m == WM_QUIT) || (m >= kDdeFirst && m <= kDdeLast)) continue;
      SetLastError(0);
      BOOL r = walk.to_window ? PostMessageW(w, m, 0, 0) : PostThreadMessageW(GetCurrentThreadId(), m, 0, 0);
      DWORD e = GetLastError();
      if (r) {
        accepted[m] = true;
        n_accepted++;
      } else if (e == ERROR_MESSAGE_SYNC_ONLY) {
        refused[m] = true;
      } else {
        other_errors += (other_errors.empty() ? "" : ",") + message_name(m) + ":" + std::to_string(e);
      }
    }
    MSG msg;
    while (PeekMessageW(&msg, walk.to_window ? w : reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE)) {
      n_queued++;
      if (msg.message < WM_USER) queued[msg.message] = true;
    }
    bool leaked = false;
    static bool lost[WM_USER];
    for (UINT m = 0; m < WM_USER; m++) {
      leaked |= queued[m] && !accepted[m];
      lost[m] = accepted[m] && !queued[m];
    }
    report(walk.step, join(num("accepted", n_accepted), num("queued", n_queued), num("refused_queued", leaked)));
    report(std::string(walk.step) + "_1159", ranges("m", refused, WM_USER));
    report(std::string(walk.step) + "_other", "m=" + (other_errors.empty() ? std::string("-") : other_errors));
    report(std::string(walk.step) + "_not_queued", ranges("m", lost, WM_USER));
  }
  // WM_DEVICECHANGE carries a record only when its wParam says so.
  constexpr UINT kDeviceChange = 0x0219;
  std::string with_record = ok(PostMessageW(w, kDeviceChange, 0x8000, 0));
  report("device_change", join(with_record, num("plain", PostMessageW(w, kDeviceChange, 0x0007, 0))));
  MSG msg;
  while (PeekMessageW(&msg, w, 0, 0, PM_REMOVE)) {
  }
  DestroyWindow(w);
}

// Windows caps one thread's posted messages at 10,000; Wine has no cap.
void post_limit() {
  Script s;
  HWND w = make_window(&s);
  int posted = 0;
  for (int i = 0; i < 10000; i++) posted += PostMessageW(w, WM_USER + 1, 0, 0) ? 1 : 0;
  report("first_10000", num("posted", posted));
  report("post_10001", ok(PostMessageW(w, WM_USER + 1, 0, 0)));
  MSG m;
  int queued = 0;
  while (PeekMessageW(&m, w, 0, 0, PM_REMOVE)) queued++;
  report("queued", num("n", queued));
  DestroyWindow(w);
}

// ---- Queue-status filters --------------------------------------------------------------

// What GetQueueStatus says of posted and sent messages: the bits there now
// and those new since the last look.
std::string queue_bits() {
  DWORD st = GetQueueStatus(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_SENDMESSAGE);
  char buf[40];
  std::snprintf(buf, sizeof buf, "now=0x%03X new=0x%03X", static_cast<unsigned>(HIWORD(st)),
                static_cast<unsigned>(LOWORD(st)));
  return buf;
}

// PM_QS_* in PeekMessageW's flags choose the kinds of message it may take: a
// loop that asks for sent messages only must leave posted ones queued.
void peek_status_filters() {
  Script s;
  HWND w = make_window(&s);
  MSG m{};
  drain();
  PostMessageW(w, WM_USER + 1, 0, 0);
  BOOL r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE);
  report("sends_only", retrieved(r, m));
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT);
  report("input_only", retrieved(r, m));
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT);
  report("paint_only", retrieved(r, m));
  r = PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_POSTMESSAGE);
  std::string kept = retrieved(r, m);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE);
  report("posted", join(kept, retrieved(r, m)));
  PostMessageW(w, WM_USER + 2, 0, 0);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE | PM_QS_POSTMESSAGE);
  report("sends_and_posted", retrieved(r, m));
  PostQuitMessage(3);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE);
  std::string sends_only = retrieved(r, m);
  r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE);
  report("quit", join(sends_only, retrieved(r, m), num("wParam", m.wParam)));
  PostMessageW(w, WM_USER + 3, 0, 0);
  r = GetMessageW(&m, nullptr, 0, 0);
  report("get_after", retrieved(r, m));
  report("left", drain());
  DestroyWindow(w);
}

// A message sent from another thread is handled by a peek whatever kinds
// of message its flags ask for.
void peek_status_filters_sends() {
  Script mine;
  HWND w = make_window(&mine);
  struct Row {
    const char* step;
    UINT flags;
  } const rows[] = {{"posted_only", PM_QS_POSTMESSAGE}, {"sends_only", PM_QS_SENDMESSAGE}, {"input_only", PM_QS_INPUT}};
  for (const Row& row : rows) {
    mine.count = 0;
    DWORD_PTR result = 0;
    Thread sender([&] { SendMessageTimeoutW(w, kAnswer, 4, 0, SMTO_NORMAL, kHang, &result); });
    wait_for_send();
    MSG m{};
    BOOL r = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | row.flags);
    sender.join();
    report(row.step, join(num("r", r), num("handled", mine.saw(kAnswer)), num("result", static_cast<long long>(result))));
  }
  DestroyWindow(w);
}

void queue_status_bits() {
  Script s;
  HWND w = make_window(&s);
  drain();
  report("empty", queue_bits());
  PostMessageW(w, WM_USER + 1, 0, 0);
  report("posted", queue_bits());
  report("looked_again", queue_bits());
  MSG m{};
  BOOL r = PeekMessageW(&m, nullptr, WM_USER + 50, WM_USER + 60, PM_REMOVE);
  report("after_peek_that_missed", join(num("r", r), queue_bits()));
  PostMessageW(w, WM_USER + 2, 0, 0);
  r = PeekMessageW(&m, nullptr, WM_USER + 50, WM_USER + 60, PM_REMOVE);
  report("new_after_peek_that_missed", join(num("r", r), queue_bits()));
  r = PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  report("after_peek_that_kept", join(num("r", r), queue_bits()));
  drain();
  report("drained", queue_bits());
  PostQuitMessage(0);
  report("quit", queue_bits());
  drain();
  report("quit_taken", queue_bits());
  DestroyWindow(w);
}

// ---- Broadcasts and window data ----------------------------------------------------------

// HWND_BROADCAST reaches the top-level windows, never a message-only one
// (top-level windows need a display, which the Wine leg has not). WM_NULL,
// so that the other programs' windows under Wine do nothing with it.
void broadcast() {
  Script only;
  HWND w = make_window(&only);
  std::string posted = ok(PostMessageW(HWND_BROADCAST, WM_NULL, 0, 0));
  MSG m{};
  report("post", join(posted, num("queued", PeekMessageW(&m, nullptr, WM_NULL, WM_NULL, PM_REMOVE))));
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(HWND_BROADCAST, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result) != 0);
  report("timeout_send", join(sent, num("result", static_cast<long long>(result)), num("message_only", only.nulls.load())));
  DestroyWindow(w);
}

std::string longs(HWND w) {
  char buf[64];
  SetLastError(0);
  LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  DWORD e1 = GetLastError();
  SetLastError(0);
  LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  DWORD e2 = GetLastError();
  SetLastError(0);
  LONG_PTR id = GetWindowLongPtrW(w, GWLP_ID);
  DWORD e3 = GetLastError();
  std::snprintf(buf, sizeof buf, "style=0x%08llX ex=0x%08llX id=%lld", static_cast<unsigned long long>(style),
                static_cast<unsigned long long>(ex), static_cast<long long>(id));
  return join(buf, num("e", static_cast<long long>(e1 | e2 | e3)));
}

// GWL_STYLE, GWL_EXSTYLE and GWLP_ID give what the window was made with,
// with what the system adds to it.
void window_longs() {
  Script s;
  constexpr DWORD kThickFrame = 0x00040000, kModalFrame = 0x00000001, kStaticEdge = 0x00020000;
  struct Row {
    const char* step;
    DWORD style, ex_style;
  } const rows[] = {
      {"plain", 0, 0},
      {"popup", WS_POPUP | 0x0000000F, 0x00000004},
      {"popup_with_edge", WS_POPUP, WS_EX_WINDOWEDGE},
      {"popup_thick_frame", WS_POPUP | kThickFrame, 0},
      {"popup_thick_frame_static_edge", WS_POPUP | kThickFrame, kStaticEdge},
      {"popup_modal_frame", WS_POPUP, kModalFrame},
  };
  for (const Row& row : rows) {
    HWND w = make_window(&s, HWND_MESSAGE, row.style, row.ex_style);
    report(row.step, w ? longs(w) : handle(w));
    if (w) DestroyWindow(w);
  }
}

// ---- Windows that are gone -------------------------------------------------------------

void calls_on_gone_window(HWND w) {
  SetLastError(0);
  BOOL is = IsWindow(w);
  report("IsWindow", join(num("r", is), num("e", GetLastError())));
  report("post", ok(PostMessageW(w, WM_USER + 1, 0, 0)));
  SetLastError(0);
  LRESULT r = SendMessageW(w, WM_USER + 1, 0, 0);
  report("send", join(num("r", r), num("e", GetLastError())));
  DWORD_PTR result = 12345;
  std::string sent = ok(SendMessageTimeoutW(w, WM_USER + 1, 0, 0, SMTO_NORMAL, 100, &result) != 0);
  report("timeout_send", join(sent, num("result", result)));
}

void destroyed_window() {
  Script s;
  HWND w = make_window(&s);
  DestroyWindow(w);
  calls_on_gone_window(w);
}

// The windows of a thread that ended without destroying them are gone too.
void ended_thread_window() {
  Script s;
  HWND w;
  {
    Peer p(&s, true);
    w = p.hwnd();
  }
  calls_on_gone_window(w);
}

void destroy_from_other_thread() {
  Script s;
  Peer p(&s);
  std::string destroyed = ok(DestroyWindow(p.hwnd()));
  report(join(destroyed, num("IsWindow", IsWindow(p.hwnd()))));
}

// The window's own thread destroys it while a send from another thread
// waits for that thread to take it.
LRESULT CALLBACK destroy_when_sent_to(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message != kUntilSend) return DefWindowProcW(hwnd, message, wp, lp);
  SetEvent(script_of(hwnd)->started);
  wait_for_send();
  DestroyWindow(hwnd);
  return 0;
}

void destroyed_while_send_waits() {
  Script s;
  Peer p(&s);
  SetWindowLongPtrW(p.hwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(destroy_when_sent_to));
  PostMessageW(p.hwnd(), kUntilSend, 0, 0);
  WaitForSingleObject(s.started, kHang);
  DWORD_PTR result = 12345;
  std::string sent;
  Thread sender([&] { sent = ok(SendMessageTimeoutW(p.hwnd(), WM_USER + 1, 0, 0, SMTO_NORMAL, kHang, &result) != 0); });
  sender.join();
  report(join(sent, num("result", result), num("IsWindow", IsWindow(p.hwnd()))));
}

// The window's thread ends, leaving its window, while a send from another
// thread waits for it to take it.
void thread_ends_while_send_waits() {
  Script s;
  Peer p(&s, true);
  PostMessageW(p.hwnd(), kEndOnSend, 0, 0);
  WaitForSingleObject(s.started, kHang);
  DWORD_PTR result = 12345;
  std::string sent;
  Thread sender([&] { sent = ok(SendMessageTimeoutW(p.hwnd(), WM_USER + 1, 0, 0, SMTO_NORMAL, kHang, &result) != 0); });
  sender.join();
  report(join(sent, num("result", result), num("delivered", s.saw(WM_USER + 1)), num("IsWindow", IsWindow(p.hwnd()))));
}

LRESULT CALLBACK exit_when_sent_to(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_USER + 7) ExitThread(3);
  return DefWindowProcW(hwnd, message, wp, lp);
}

// The window's thread ends inside the procedure of a sent message: the
// send fails, and says no more than a window gone before it took it.
// The window's thread: nothing in its frames owns memory, since the thread
// never returns to them.
DWORD WINAPI exiting_window_thread(LPVOID made) {
  *static_cast<std::atomic<HWND>*>(made) = make_window(nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 1;
}

void thread_ends_inside_procedure() {
  for (bool timed : {false, true}) {
    std::atomic<HWND> made{nullptr};
    unique_thread t(CreateThread(nullptr, 0, exiting_window_thread, &made, 0, nullptr));
    for (DWORD waited = 0; !made && waited < kHang; waited++) Sleep(1);
    HWND w = made;
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(exit_when_sent_to));
    DWORD_PTR result = 12345;
    SetLastError(0);
    LRESULT r = timed ? SendMessageTimeoutW(w, WM_USER + 7, 0, 0, SMTO_NORMAL, kHang, &result)
                      : SendMessageW(w, WM_USER + 7, 0, 0);
    std::string sent = join(num("r", r), num("e", GetLastError()));
    std::string ended = wait(WaitForSingleObject(t.get(), kHang));
    DWORD code = 0;
    GetExitCodeThread(t.get(), &code);
    report(timed ? "timeout" : "plain", join(ended, num("code", code), sent, num("result", timed ? result : 0),
                                             num("IsWindow", IsWindow(w))));
  }
}


// ---- Window-procedure hooks and ReplyMessage ------------------------------------

// What the hooks saw, in order: "c<name>:<message>/<own|other>" before a
// procedure, "r<name>:<message>=<result>/<own|other>" after it, "@x" when a
// hook ran on another thread than the window's. Messages below WM_USER but
// WM_NULL are left out (creation and destruction ones come and go with
// windows). A hook that sees kDone after its procedure sets hook_done.
struct HookLog {
  std::mutex mutex;
  std::string text;
  std::atomic<DWORD> window_thread{0};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~HookLog() { CloseHandle(done); }
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    text += (text.empty() ? "" : " ") + entry + (GetCurrentThreadId() == window_thread ? "" : "@x");
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out = "seen=" + (text.empty() ? std::string("-") : text);
    text.clear();
    return out;
  }
};
HookLog* g_hooks = nullptr;
constexpr UINT kDone = WM_USER + 109;

bool logged(UINT m) { return m >= WM_USER || m == WM_NULL; }
std::string sender(WPARAM own) { return own ? "/own" : "/other"; }

template <char kName, bool kPassOn = true>
LRESULT CALLBACK log_before(int code, WPARAM own, LPARAM lp) {
  auto* c = reinterpret_cast<const CWPSTRUCT*>(lp);
  if (code == HC_ACTION && logged(c->message))
    g_hooks->add(std::string("c") + kName + ":" + message_name(c->message) + sender(own));
  return kPassOn ? CallNextHookEx(nullptr, code, own, lp) : 0;
}

template <char kName>
LRESULT CALLBACK log_after(int code, WPARAM own, LPARAM lp) {
  auto* c = reinterpret_cast<const CWPRETSTRUCT*>(lp);
  if (code == HC_ACTION && logged(c->message))
    g_hooks->add(std::string("r") + kName + ":" + message_name(c->message) + "=" + std::to_string(c->lResult) +
                 sender(own));
  LRESULT r = CallNextHookEx(nullptr, code, own, lp);
  if (code == HC_ACTION && c->message == kDone) SetEvent(g_hooks->done);
  return r;
}

std::string hooked(HHOOK h) { return handle(reinterpret_cast<HANDLE>(h)); }

// A peer's window thread whose hooks note into log while it lives.
struct HookedPeer {
  HookLog log;
  Script script;
  Peer peer{&script};
  HookedPeer() {
    g_hooks = &log;
    log.window_thread = peer.tid();
  }
  ~HookedPeer() {
    peer.stop();
    g_hooks = nullptr;
  }
  HWND hwnd() const { return peer.hwnd(); }
  HHOOK hook(int type, HOOKPROC proc) const { return SetWindowsHookExW(type, proc, nullptr, peer.tid()); }
};

// Both hooks on another thread of the process: they run on that thread
// around each sent message, from another thread or its own, with the
// procedure's result; posted messages run neither.
void hooks_around_sends() {
  HookedPeer p;
  HHOOK before = p.hook(WH_CALLWNDPROC, log_before<'a'>);
  report("install_before", hooked(before));
  HHOOK after = p.hook(WH_CALLWNDPROCRET, log_after<'a'>);
  report("install_after", hooked(after));
  LRESULT r = SendMessageW(p.hwnd(), kAnswer, 3, 0);
  DWORD_PTR result = 0;
  SendMessageTimeoutW(p.hwnd(), kAnswer, 5, 0, SMTO_NORMAL, kHang, &result);
  PostMessageW(p.hwnd(), kAnswer, 6, 0);
  SendMessageW(p.hwnd(), kSendBack, reinterpret_cast<WPARAM>(p.hwnd()), 0);  // a send within its own thread
  for (DWORD waited = 0; p.script.count < 4 && waited < kHang; waited++) Sleep(1);
  report("sends", join(num("r", r), num("result", result), p.log.take()));
  std::string unhooked = ok(UnhookWindowsHookEx(before));
  report("unhook", join(unhooked, ok(UnhookWindowsHookEx(after))));
  SendMessageW(p.hwnd(), kAnswer, 7, 0);
  report("after_unhook", p.log.take());
}

// Hooks on the own thread: a send to the own window runs them, marked as
// sent by the own thread; a dispatched posted message does not.
void hooks_own_thread() {
  HookLog log;
  g_hooks = &log;
  log.window_thread = GetCurrentThreadId();
  Script s;
  HWND w = make_window(&s);
  HHOOK before = SetWindowsHookExW(WH_CALLWNDPROC, log_before<'a'>, nullptr, GetCurrentThreadId());
  HHOOK after = SetWindowsHookExW(WH_CALLWNDPROCRET, log_after<'a'>, nullptr, GetCurrentThreadId());
  LRESULT r = SendMessageW(w, kAnswer, 1, 0);
  PostMessageW(w, kAnswer, 2, 0);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  report(join(num("r", r), s.order(), log.take()));
  UnhookWindowsHookEx(before);
  UnhookWindowsHookEx(after);
  DestroyWindow(w);
  g_hooks = nullptr;
}

// The newest hook runs first; CallNextHookEx goes on to the older one, and a
// hook that does not call it ends the chain there (the procedure still runs).
void hooks_chain() {
  HookedPeer p;
  HHOOK a = p.hook(WH_CALLWNDPROC, log_before<'a'>);
  HHOOK b = p.hook(WH_CALLWNDPROC, log_before<'b'>);
  SendMessageW(p.hwnd(), kAnswer, 1, 0);
  report("two", p.log.take());
  HHOOK c = p.hook(WH_CALLWNDPROC, log_before<'c', false>);
  LRESULT r = SendMessageW(p.hwnd(), kAnswer, 2, 0);
  report("stopped", join(num("r", r), p.log.take()));
  UnhookWindowsHookEx(c);
  UnhookWindowsHookEx(b);
  SendMessageW(p.hwnd(), kAnswer, 3, 0);
  report("one", p.log.take());
  UnhookWindowsHookEx(a);
  report("outside_chain", num("r", CallNextHookEx(nullptr, HC_ACTION, 0, 0)));
}

// A hook may unhook itself inside its procedure: the chain it is in goes on
// to the older hooks, and the next message no longer runs it.
HHOOK g_self_removing = nullptr;
LRESULT CALLBACK unhook_self(int code, WPARAM own, LPARAM lp) {
  g_hooks->add(std::string("unhook=") + (UnhookWindowsHookEx(g_self_removing) ? "1" : "0"));
  return CallNextHookEx(nullptr, code, own, lp);
}

void hooks_unhook_inside() {
  HookedPeer p;
  HHOOK older = p.hook(WH_CALLWNDPROC, log_before<'a'>);
  g_self_removing = p.hook(WH_CALLWNDPROC, unhook_self);
  SendMessageW(p.hwnd(), kAnswer, 1, 0);
  report("first", p.log.take());
  SendMessageW(p.hwnd(), kAnswer, 2, 0);
  report("second", p.log.take());
  UnhookWindowsHookEx(older);
  g_self_removing = nullptr;
}

void hooks_errors() {
  Script s;
  Peer p(&s);
  SetLastError(0);
  report("bad_type", hooked(SetWindowsHookExW(100, log_before<'a'>, nullptr, p.tid())));
  report("no_procedure", hooked(SetWindowsHookExW(WH_CALLWNDPROC, nullptr, nullptr, p.tid())));
  report("global_without_module", hooked(SetWindowsHookExW(WH_CALLWNDPROC, log_before<'a'>, nullptr, 0)));
  report("no_such_thread", hooked(SetWindowsHookExW(WH_CALLWNDPROC, log_before<'a'>, nullptr, 0x7ffffff0)));
  report("unhook_null", ok(UnhookWindowsHookEx(nullptr)));
  HHOOK h = SetWindowsHookExW(WH_CALLWNDPROC, log_before<'a'>, nullptr, p.tid());
  std::string first = ok(UnhookWindowsHookEx(h));
  report("unhook_twice", join(first, ok(UnhookWindowsHookEx(h))));
  p.stop();
}

// A hook goes with the thread that installed it.
void hooks_of_an_ended_thread() {
  HookedPeer p;
  HHOOK h = nullptr;
  Thread installer([&] { h = p.hook(WH_CALLWNDPROC, log_before<'a'>); });
  report("ended", num("r", installer.join()));
  SendMessageW(p.hwnd(), kAnswer, 1, 0);
  report("send", join(num("installed", h != nullptr), p.log.take()));
  report("unhook", ok(UnhookWindowsHookEx(h)));
}

// ReplyMessage answers the sender while the procedure goes on; the
// procedure's own result reaches only the WH_CALLWNDPROCRET hook. Outside a
// message from another thread it does nothing.
void reply_message() {
  report("outside", num("r", ReplyMessage(1)));
  for (bool timed : {false, true}) {
    HookedPeer p;
    Script& s = p.script;
    HHOOK after = p.hook(WH_CALLWNDPROCRET, log_after<'a'>);
    DWORD_PTR result = 0;
    LRESULT r = timed ? SendMessageTimeoutW(p.hwnd(), kReplyEarly, 0, 0, SMTO_NORMAL, kHang, &result)
                      : SendMessageW(p.hwnd(), kReplyEarly, 0, 0);
    report(timed ? "timeout" : "plain",
           join(num("r", r), num("result", result), num("finished", s.finished), num("replied", s.replied),
                num("again", s.replied_again), p.log.take()));
    SetEvent(s.gate);
    SendMessageW(p.hwnd(), kDone, 0, 0);
    WaitForSingleObject(p.log.done, kHang);
    report(timed ? "timeout.after" : "plain.after", join(num("finished", s.finished), p.log.take()));
    UnhookWindowsHookEx(after);
  }
  Script own;
  SetEvent(own.gate);
  HWND w = make_window(&own);
  LRESULT r = SendMessageW(w, kReplyEarly, 0, 0);
  report("own_thread", join(num("r", r), num("replied", own.replied)));
  DestroyWindow(w);
}

// Messages sent to one thread are taken in the order they were sent (a
// notification, which nobody waits for, among them), and one withdrawn after
// its time-out never reaches the hooks: a send made after the time-out is
// seen by them first.
void sends_in_order() {
  HookedPeer p;
  Script& s = p.script;
  HHOOK before = p.hook(WH_CALLWNDPROC, log_before<'a'>);
  PostMessageW(p.hwnd(), kHoldForSend, 0, 0);
  Thread first([&] { SendMessageW(p.hwnd(), WM_USER + 1, 0, 0); });
  WaitForSingleObject(s.started, kHang);  // the first send waits for the thread
  Thread second([&] { SendMessageW(p.hwnd(), WM_USER + 2, 0, 0); });
  DWORD_PTR result = 0;
  std::string withdrawn = ok(SendMessageTimeoutW(p.hwnd(), WM_USER + 3, 0, 0, SMTO_NORMAL, 100, &result) != 0);
  std::string notified = ok(SendNotifyMessageW(p.hwnd(), WM_USER + 4, 0, 0));  // returns at once
  Thread probe([&] { SendMessageW(p.hwnd(), WM_NULL, 0, 0); });
  Sleep(kBlockedMs);  // so that the later sends are queued too, most runs; the order holds either way
  SetEvent(s.gate);
  first.join();
  second.join();
  probe.join();
  report(join(withdrawn, num("result", result), notified, s.order(), p.log.take()));
  UnhookWindowsHookEx(before);
}

const Case kCases[] = {
    {"message_only_window", message_only_window},
    {"class_registration", class_registration},
    {"post_across_threads", post_across_threads},
    {"send_across_threads", send_across_threads},
    {"send_own_thread", send_own_thread},
    {"send_timeout_withdrawn", send_timeout_withdrawn},
    {"send_timeout_running", send_timeout_running},
    {"sent_before_posted", sent_before_posted},
    {"send_nested", send_nested},
    {"peek_filters", peek_filters},
    {"post_null_window", post_null_window},
    {"wm_null", wm_null},
    {"wm_quit", wm_quit},
    {"post_thread_message", post_thread_message},
    {"post_pointer_messages", post_pointer_messages},
    {"post_limit", post_limit},
    {"peek_status_filters", peek_status_filters},
    {"peek_status_filters_sends", peek_status_filters_sends},
    {"queue_status_bits", queue_status_bits},
    {"broadcast", broadcast},
    {"window_longs", window_longs},
    {"destroyed_window", destroyed_window},
    {"ended_thread_window", ended_thread_window},
    {"destroy_from_other_thread", destroy_from_other_thread},
    {"destroyed_while_send_waits", destroyed_while_send_waits},
    {"thread_ends_inside_procedure", thread_ends_inside_procedure},
    {"thread_ends_while_send_waits", thread_ends_while_send_waits},
    {"hooks_around_sends", hooks_around_sends},
    {"hooks_own_thread", hooks_own_thread},
    {"hooks_chain", hooks_chain},
    {"hooks_unhook_inside", hooks_unhook_inside},
    {"hooks_errors", hooks_errors},
    {"hooks_of_an_ended_thread", hooks_of_an_ended_thread},
    {"reply_message", reply_message},
    {"sends_in_order", sends_in_order},
};
const AreaRegistration kArea{{"windows", kCases}};

}  // namespace
}  // namespace prn::conformance
