// Both sides of a relay for the reliability suites, on the plain system
// calls: the application's window and the driver side's client (the client
// library). Only the
// relay goes through the fault seam, so a fault aimed at a call always hits
// the relay, never the test's own side (the window frees the blocks through
// the seam, so that the accounting balances).
#pragma once

#include "relay/protocol.h"
#include "support/support.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace prn::test {

using Bytes = std::vector<uint8_t>;
constexpr UINT kAppMessage = WM_APP + 7;
constexpr DWORD kRecordBytes = protocol::kRecordSize;

DWORD u32_at(const Bytes& b, size_t at = 0);
void put_u32(Bytes& b, size_t at, DWORD v);

struct Delivery {
  bool sent = false;
  Bytes record;
  Bytes request;  // kind 7: the reply buffer as the window found it
  Bytes bulk;     // kind 8
  LPARAM lparam = 0;
};

class AppWindow {
 public:
  // Runs in the window procedure for a kind 7 request.
  using Responder = std::function<void(const Bytes& record, uint8_t* reply)>;
  // Sees each delivery on the window's thread; when set, deliveries are not kept.
  using Observer = std::function<void(Delivery&&)>;

  AppWindow();
  ~AppWindow();
  HWND hwnd() const { return hwnd_; }
  void respond_with(Responder r);
  void observe(Observer o);
  // Everything posted before this call has been handled when it returns.
  void drain();
  std::vector<Delivery> take();

 private:
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  void handle(WPARAM, LPARAM);
  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> got_;
  Responder responder_;
  Observer observer_;
  unsigned markers_ = 0;
  bool ready_ = false;
};

// Driver side. Opens the pipe in message mode, waiting while it is busy;
// gives up when `gone` says the relay has ended, or after the time-out.
HANDLE open_client(const wstring& pipe, const std::function<bool()>& gone = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
bool write_all(HANDLE pipe, const Bytes& bytes);
// One message; false on a failed read (the bytes that came are kept).
bool read_one(HANDLE pipe, Bytes* out, DWORD capacity = kRecordBytes + 1);
// Waits until a client could connect; false when the pipe never appeared.
bool pipe_ready(const wstring& pipe, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace prn::test
