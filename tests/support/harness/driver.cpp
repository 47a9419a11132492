#include "support/harness/driver.h"

#include <thread>

namespace prn::test {

client_pipe connect_client(const wstring& pipe_name, std::chrono::milliseconds timeout,
                           const std::function<bool()>& gone) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Short busy waits, so that a relay that has ended is noticed; between
    // relays (not created yet, or an instance on its way out) the open
    // fails at once, and is tried again.
    prnrelay_pipe pipe = nullptr;
    const DWORD error = prnrelay_open(pipe_name.c_str(), 200, &pipe);
    if (!error) return client_pipe(pipe);
    if ((gone && gone()) || std::chrono::steady_clock::now() > end) return client_pipe();
    if (error != ERROR_SEM_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool write_message(HANDLE pipe, const Bytes& bytes) {
  return prnrelay_write_message(pipe, bytes.data(), static_cast<uint32_t>(bytes.size())) == ERROR_SUCCESS;
}

ReadResult read_message(HANDLE pipe, size_t capacity) {
  ReadResult r;
  r.bytes.resize(capacity);
  DWORD got = 0;
  if (!::ReadFile(pipe, r.bytes.data(), static_cast<DWORD>(capacity), &got, nullptr)) r.error = ::GetLastError();
  r.bytes.resize(got);
  return r;
}

bool send_messages(const wstring& pipe_name, const std::vector<Bytes>& messages) {
  client_pipe pipe = connect_client(pipe_name);
  if (!pipe) return false;
  for (const auto& m : messages)
    if (!write_message(pipe.get(), m)) return false;
  return true;
}

bool pipe_ready(const wstring& pipe_name, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (::WaitNamedPipeW(pipe_name.c_str(), 200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace prn::test
