// The two sides of a relay in a test: the application's window, on a thread
// of its own with a message loop that records every delivery and frees the
// blocks as an application must, and a driver-side client.
#pragma once

#include "handle.h"
#include "prnrelay_client.h"
#include "support/support.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace prn::test {

using Bytes = std::vector<uint8_t>;

constexpr UINT kRelayMessage = WM_APP + 7;
using protocol::kRecordSize;

// A record of the given kind and total size; the payload is a pattern that
// tells records apart.
Bytes make_record(DWORD kind, size_t size, uint8_t seed = 1);
Bytes pattern(size_t size, uint8_t seed);
DWORD kind_of(const Bytes& record);

struct Delivery {
  UINT message = 0;  // kRelayMessage, or the marker the test posted itself
  bool sent = false;  // sent (kinds 7, 8) rather than posted
  Bytes record;       // the wParam block, whole
  LPARAM lparam = 0;
  Bytes request;      // kind 7: the reply buffer as the window found it
  Bytes bulk;         // kind 8: the lParam block, whole
  DWORD kind() const { return kind_of(record); }
};

class TestWindow {
 public:
  // Runs in the window procedure for a kind 7 request: may write the answer.
  using Responder = std::function<void(uint8_t* reply, size_t size)>;
  // Runs in the window procedure for a marker before it is recorded: how a
  // test makes the window's thread busy, pump messages or destroy the window.
  using MarkerHook = std::function<void(HWND hwnd, UINT marker)>;

  explicit TestWindow(UINT message = kRelayMessage);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  DWORD create_error() const { return create_error_; }
  void respond_with(Responder responder);
  void on_marker(MarkerHook hook);

  // Waits (generously) until at least n deliveries were recorded.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<Delivery> deliveries();
  // Posts a marker of its own; it lands in the list behind whatever the
  // relay posted before.
  void post_marker(UINT message = WM_APP + 9);

 private:
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  void run();
  void record(UINT message, WPARAM wparam, LPARAM lparam);

  UINT message_;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  DWORD create_error_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  Responder responder_;
  MarkerHook marker_hook_;
  bool ready_ = false;
};

// ---- Driver side: the client library -------------------------------------------
namespace detail {
struct client_pipe_traits {
  using type = prnrelay_pipe;
  static type invalid() { return nullptr; }
  static void close(type p) { prnrelay_close(p); }
};
}  // namespace detail
using client_pipe = unique_any<detail::client_pipe_traits>;

// Opens the relay's pipe as a client, waiting while it is busy or not created
// yet. Invalid when the time-out passes.
client_pipe connect_client(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
bool write_message(HANDLE pipe, const Bytes& bytes);
// One read of up to `capacity` bytes; the error is 0 on success.
struct ReadResult {
  Bytes bytes;
  DWORD error = 0;
};
ReadResult read_message(HANDLE pipe, size_t capacity = kRecordSize + 1);
// Connects, writes the messages, closes: one record on a connection of its own.
bool send_messages(const wstring& pipe_name, const std::vector<Bytes>& messages);

// ---- The test base: every test must leave nothing open ------------------------
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the relay on a fresh pipe name for the fixture's window.
  void start();
  void stop();
  // The resources the test started with are all back, but for the reply
  // buffers of late requests that the test expects the relay to keep.
  void expect_nothing_left();
  void expect_kept_replies(long n) { kept_expected_ = n; }

  OpenResources before_{};
  long kept_before_ = 0;
  long kept_expected_ = 0;
  wstring pipe_;
  std::unique_ptr<TestWindow> window_;
  bool running_ = false;
};

}  // namespace prn::test
