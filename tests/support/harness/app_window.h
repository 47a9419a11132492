// The application's side of a relay for the tests and the fuzzer: a
// message-only window on a thread of its own with a message loop. It takes
// every delivery as an application must (reads the blocks, answers a kind 7
// request in its reply buffer, frees every block it is handed) and keeps a
// copy of each for the test to check.
//
// Blocks are read with the plain system calls and freed through the fault
// seam: a fault aimed at a call hits the relay, never the window, and the
// seam's count of open blocks still balances.
#pragma once

#include "platform.h"
#include "relay/protocol.h"
#include "support/harness/records.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace prn::test {

struct Delivery {
  UINT message = 0;   // the relay's message, or the marker the test posted
  bool sent = false;  // sent (kinds 7, 8) rather than posted
  Bytes record;       // the wParam block, whole
  LPARAM lparam = 0;
  Bytes request;  // kind 7: the reply buffer as the window found it
  Bytes bulk;     // kind 8: the lParam block, whole
  DWORD kind() const { return kind_of(record); }
};

class AppWindow {
 public:
  static constexpr UINT kMessage = WM_APP + 7;
  // Messages a test posts to stand for the application's own work; each is
  // kept in order among the deliveries.
  static constexpr UINT kFirstMarker = WM_APP + 8, kLastMarker = WM_APP + 16;

  // Runs in the window procedure for a kind 7 request: may write the answer
  // into the reply buffer (protocol::kReplySize bytes).
  using Responder = std::function<void(const Bytes& record, uint8_t* reply)>;
  // Runs in the window procedure for a marker, before it is kept: how a test
  // makes the window's thread busy, pump a nested loop or destroy the window.
  using MarkerHook = std::function<void(HWND hwnd, UINT marker)>;
  // Sees each delivery on the window's thread; while set, none is kept.
  using Observer = std::function<void(Delivery&&)>;

  explicit AppWindow(UINT message = kMessage);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  DWORD create_error() const { return create_error_; }
  void respond_with(Responder responder);
  void on_marker(MarkerHook hook);
  void observe(Observer observer);

  // Waits (generously) until at least n deliveries were kept.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<Delivery> deliveries();
  // The deliveries kept so far, which the window then forgets.
  std::vector<Delivery> take();
  // Posts a marker; it lands in the list behind whatever was posted before.
  void post_marker(UINT marker = kFirstMarker + 1);
  // Returns once everything posted to the window before the call has been
  // handled; false when the window is gone or the time-out passed.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  void run();
  void take_delivery(WPARAM wparam, LPARAM lparam);
  void keep(Delivery&& d);

  const UINT message_;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  DWORD create_error_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  Responder responder_;
  MarkerHook marker_hook_;
  Observer observer_;
  unsigned drained_ = 0;
  bool ready_ = false;
};

}  // namespace prn::test
