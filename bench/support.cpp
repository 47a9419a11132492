#include "support.h"

#include "prnrelay_client.h"
#include "tools/common/utf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>


namespace prn::bench {

wstring W(const std::string& utf8) { return utf::to_utf16(utf8); }

std::string narrow(const wstring& text) { return utf::to_utf8(text.data(), text.size()); }

namespace {
std::atomic<int> g_serial{0};
}  // namespace

wstring unique_name(const std::string& tag) {
  // The serial is incremented before use: in process 4242 the first call with tag "req" gives
  // "prnbench-4242-1-req".
  return W("prnbench-" + std::to_string(process::self_id()) + "-" + std::to_string(++g_serial) + "-" + tag);
}

wstring unique_pipe_name(const std::string& tag) { return W("\\\\.\\pipe\\") + unique_name(tag); }

// ---- The application's window -------------------------------------------------
namespace {

constexpr UINT kTimedOut = WM_APP + 8;
constexpr UINT kWake = WM_APP + 9;
const WCHAR kClassName[] = WSTR("PrnBenchInbox");

// Wakes a pump that waited too long: a hang shows as an error, not a stall.
// Arming and disarming are a store or two, so a delivery costs the figure
// nothing: the thread sleeps until the deadline it last saw, then looks
// again at the one set since. It parks only after a second in which nothing
// was armed (an idle process stays idle), and only then must an arm wake it.
class Watchdog {
 public:
  void arm(HWND window, DWORD ms) {
    window_.store(window, std::memory_order_relaxed);
    arms_.fetch_add(1, std::memory_order_relaxed);
    deadline_.store(now_ns() + int64_t{ms} * 1000000, std::memory_order_seq_cst);
    if (!started_.exchange(true)) thread_ = std::thread([this] { loop(); });
    if (parked_.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_one();
    }
  }
  void disarm() { deadline_.store(0, std::memory_order_relaxed); }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      int64_t deadline = deadline_.load(std::memory_order_seq_cst);
      if (!deadline) {
        const uint64_t arms = arms_.load(std::memory_order_relaxed);
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (stop_ || arms_.load(std::memory_order_relaxed) != arms || deadline_.load()) continue;
        // Parked before the deadline is looked at again: an arm after this
        // store sees it and notifies under the lock.
        parked_.store(true, std::memory_order_seq_cst);
        if (!deadline_.load(std::memory_order_seq_cst) && !stop_) wake_.wait(lock);
        parked_.store(false, std::memory_order_relaxed);
        continue;
      }
      if (now_ns() < deadline) {
        wake_.wait_for(lock, std::chrono::nanoseconds(deadline - now_ns()));
        continue;
      }
      // Only the deadline that passed: one armed meanwhile stands.
      if (deadline_.compare_exchange_strong(deadline, 0)) PostMessageW(window_.load(), kTimedOut, 0, 0);
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<int64_t> deadline_{0};
  std::atomic<uint64_t> arms_{0};
  std::atomic<bool> parked_{false}, started_{false};
  bool stop_ = false;
};
Watchdog g_watchdog;

uint32_t kind_of(const void* p, SIZE_T n) {
  uint32_t kind = 0;
  // A missing or too short block yields kind 0, which matches neither the request nor the bulk
  // branch.
  if (p && n >= protocol::kKindSize) std::memcpy(&kind, p, protocol::kKindSize);
  return kind;
}

}  // namespace

Inbox::Inbox() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kClassName;
    registered = RegisterClassExW(&wc) != 0;
  }
  window_ = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  // Messages sent during creation arrive before this pointer is set, so the procedure passes them
  // to DefWindowProcW.
  if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Inbox::~Inbox() {
  if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK Inbox::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Inbox*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message != kMessage || !self) return DefWindowProcW(window, message, wparam, lparam);
  Delivery d;
  HGLOBAL block = reinterpret_cast<HGLOBAL>(wparam);
  if (block) {
    SIZE_T n = GlobalSize(block);
    void* p = GlobalLock(block);
    d.kind = kind_of(p, n);
    d.bytes = n;
    if (p) GlobalUnlock(block);
    GlobalFree(block);
  }
  // A request from the relay, or a bare one from a floor (no block).
  if ((d.kind == PRNRELAY_KIND_REQUEST || !block) && lparam) {
    auto* reply = reinterpret_cast<unsigned char*>(lparam);
    std::memcpy(reply, &kReplyAnswer, sizeof kReplyAnswer);
  } else if (d.kind == PRNRELAY_KIND_BULK && lparam) {  // the bulk block
    HGLOBAL bulk = reinterpret_cast<HGLOBAL>(lparam);
    // The size must be read before the block is freed. A 64-byte record with 1000 bulk bytes
    // counts as 1064.
    d.bytes += GlobalSize(bulk);
    GlobalFree(bulk);
  }
  self->last_ = d;
  self->got_ = true;
  self->handled_++;
  // A sent message is handled inside GetMessageW, which then goes on waiting
  // for a posted one: post one so that the pump sees the delivery at once.
  if (InSendMessage()) PostMessageW(window, kWake, 0, 0);
  return 1;
}

bool Inbox::next(Delivery* out, DWORD timeout_ms) {
  // Only a delivery handled during this call counts. If several are handled before the loop looks
  // again, last_ holds the latest, while handled_ counts them all.
  got_ = false;
  g_watchdog.arm(window_, timeout_ms);
  MSG msg;
  while (!got_) {
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
    if (msg.message == kTimedOut) break;
    if (msg.message == kWake) continue;
    DispatchMessageW(&msg);
  }
  g_watchdog.disarm();
  if (got_ && out) *out = last_;
  return got_;
}

std::vector<unsigned char> record(uint32_t kind, size_t size) {
  std::vector<unsigned char> r(std::max<size_t>(size, protocol::kKindSize), 0x5A);
  std::memcpy(r.data(), &kind, protocol::kKindSize);
  return r;
}

HANDLE connect_client(const wstring& pipe, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return INVALID_HANDLE_VALUE;
    prnrelay_pipe h = nullptr;
    const uint32_t e = prnrelay_open(pipe.c_str(), static_cast<uint32_t>(end - now), &h);
    // The time left is at least 1 here, never the 0 that makes prnrelay_open give up on a busy
    // pipe at once. After 150 ms of a 20000 ms limit, 19850 is passed.
    if (!e) return h;
    if (e != ERROR_FILE_NOT_FOUND) return INVALID_HANDLE_VALUE;
    Sleep(1);  // the server has not created the pipe yet
  }
}

}  // namespace prn::bench
