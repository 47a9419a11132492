// Both sides of a relay for the reliability suites: the application's
// window (support/harness/app_window.h) and the driver side's client (the
// client library), both on the plain system calls, so that a fault aimed at
// a call always hits the relay, never the test's own side.
#pragma once

#include "relay/protocol.h"
#include "support/harness/app_window.h"
#include "support/support.h"

#include <functional>

namespace prn::test {

constexpr UINT kAppMessage = AppWindow::kMessage;
constexpr DWORD kRecordBytes = protocol::kRecordSize;

DWORD u32_at(const Bytes& b, size_t at = 0);
void put_u32(Bytes& b, size_t at, DWORD v);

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
