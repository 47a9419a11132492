// What the benchmarks share: wide strings, names no other run uses, a store
// of their own on the native leg, peer processes, and a window whose thread
// takes the relay's deliveries.
#pragma once

#include "platform.h"
#include "relay/protocol.h"
#include "tools/common/peer.h"
#include "tools/common/process.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prn::bench {

using wstring = std::basic_string<WCHAR>;

// The shapes of the driver side's traffic, for the relay and for the floors
// alike: a typical notification record and the record before a bulk
// transfer. The largest record, the reply and the pieces bulk data is read in
// are the protocol's (relay/protocol.h).
constexpr size_t kRecordBytes = 1024;
constexpr size_t kBulkRecordBytes = 64;
constexpr uint32_t kReplyAnswer = 0x7A7A7A7A;  // what the application writes into a request's reply

// UTF-8 text as UTF-16 and back (tools/common/utf.h).
wstring W(const std::string& utf8);
std::string narrow(const wstring& text);

// "\\.\pipe\prnbench-<pid>-<n>-<tag>", and the same shape for printer and
// event names.
wstring unique_pipe_name(const std::string& tag);
wstring unique_name(const std::string& tag);

// Native leg: point the registry store and the pipe namespace at a fresh
// directory (removed at exit), unless the caller chose them. No-op on Windows.
void isolate();

// Peer processes: the benchmark executable run again as one of its helper
// roles (PRN_PEER and peer::start, tools/common/peer.h).

// A message-only window on the calling thread that takes the relay's
// deliveries as the application would: every block read and freed, kind 7
// answered in its reply buffer, kind 8 bulk blocks freed too.
struct Delivery {
  uint32_t kind = 0;
  uint64_t bytes = 0;  // record bytes, plus bulk bytes for kind 8
};
class Inbox {
 public:
  static constexpr UINT kMessage = WM_APP + 7;
  Inbox();
  ~Inbox();
  HWND window() const { return window_; }
  // Pumps messages until one delivery has been handled; false when none
  // arrived within the time-out.
  bool next(Delivery* out, DWORD timeout_ms = 20000);
  uint64_t handled() const { return handled_; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  HWND window_ = nullptr;
  uint64_t handled_ = 0;
  Delivery last_;
  bool got_ = false;
};

// A driver-side record of the given kind and size, kind in the first word;
// the size the benchmarks use for that kind.
std::vector<unsigned char> record(uint32_t kind, size_t size);
inline size_t record_bytes(uint32_t kind) { return kind == PRNRELAY_KIND_BULK ? kBulkRecordBytes : kRecordBytes; }

// Takes each delivery of a benchmark run: `next` waits for one and says
// whether it came and how many bytes it had; a few arrive before the timed
// loop to warm up. A wrong size or a missing delivery ends the run with an
// error.
template <class Next>
void take_deliveries(benchmark::State& state, Next next, uint64_t expect_bytes) {
  uint64_t bytes = 0;
  for (int i = 0; i < 3; i++)
    if (!next(60000, &bytes)) return state.SkipWithError("no delivery arrived");
  for (auto _ : state) {
    if (!next(20000, &bytes)) return state.SkipWithError("a delivery did not arrive");
    if (expect_bytes && bytes != expect_bytes) return state.SkipWithError("a delivery had the wrong size");
  }
  state.SetItemsProcessed(state.iterations());
}

// Opens the relay's pipe as the driver side does, with the client library
// (prnrelay_open: waits while busy), waiting first for a server that has not
// made its pipe yet. INVALID_HANDLE_VALUE when the pipe is gone or the
// time-out passed; close it with prnrelay_close.
HANDLE connect_client(const wstring& pipe, DWORD timeout_ms = 20000);

}  // namespace prn::bench
