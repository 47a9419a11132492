// The driver's side of a relay for tests and the fuzzer, on the client
// library: connections that wait while the pipe is busy or not there yet,
// and single messages. Only the plain system calls, so a fault aimed at a
// call through the seam always hits the relay, never the driver side.
#pragma once

#include "handle.h"
#include "prnrelay_client.h"
#include "relay/protocol.h"
#include "support/harness/records.h"

#include <chrono>
#include <functional>
#include <string>

namespace prn::test {

using wstring = std::basic_string<WCHAR>;

namespace detail {
struct client_pipe_traits {
  using type = prnrelay_pipe;
  static type invalid() { return nullptr; }
  static void close(type p) { prnrelay_close(p); }
};
}  // namespace detail
using client_pipe = unique_any<detail::client_pipe_traits>;

// Opens the relay's pipe as a driver does, waiting while it is busy or not
// created yet. Invalid when the time-out passes or `gone` says the relay
// has ended.
client_pipe connect_client(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           const std::function<bool()>& gone = nullptr);
bool write_message(HANDLE pipe, const Bytes& bytes);
// One read of up to `capacity` bytes; the error is 0 on success, and the
// bytes that came are kept either way.
struct ReadResult {
  Bytes bytes;
  DWORD error = 0;
};
ReadResult read_message(HANDLE pipe, size_t capacity = protocol::kReplySize + 1);
// Connects, writes the messages, closes: one record on a connection of its own.
bool send_messages(const wstring& pipe_name, const std::vector<Bytes>& messages);
// Waits until a client could connect; false when the pipe never appeared.
bool pipe_ready(const wstring& pipe_name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace prn::test
