/*
 * Gives the tests a client's end of a pipe: waiting for it, opening it, and writing and reading
 * messages, with little-endian numbers put into or taken from their bytes. The handle open_client
 * returns serves write_all and read_one and stays the caller's to close.
 */
#include "app.h"

#include "prnrelay_client.h"

#include <thread>

namespace prn::test {

// Bytes past the end count as zero: 34 12 alone reads as 0x1234.
DWORD u32_at(const Bytes& b, size_t at) {
  DWORD v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) v |= DWORD(b[at + i]) << (8 * i);
  return v;
}

void put_u32(Bytes& b, size_t at, DWORD v) {
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

HANDLE open_client(const wstring& pipe, const std::function<bool()>& gone, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Short busy waits, so that a relay that has ended is noticed.
    prnrelay_pipe h = nullptr;
    uint32_t error = prnrelay_open(pipe.c_str(), 200, &h);
    if (!error) return h;
    if ((gone && gone()) || std::chrono::steady_clock::now() > end) return INVALID_HANDLE_VALUE;
    // A timeout has already waited; other errors may return at once, and the pause keeps them from
    // spinning.
    if (error != ERROR_SEM_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool write_all(HANDLE pipe, const Bytes& bytes) {
  return prnrelay_write_message(pipe, bytes.data(), static_cast<uint32_t>(bytes.size())) == ERROR_SUCCESS;
}

bool read_one(HANDLE pipe, Bytes* out, DWORD capacity) {
  out->assign(capacity, 0);
  DWORD got = 0;
  // A message longer than capacity makes this fail, yet out keeps the part that fitted.
  BOOL ok = ::ReadFile(pipe, out->data(), capacity, &got, nullptr);
  out->resize(got);
  return ok != FALSE;
}

bool pipe_ready(const wstring& pipe, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (::WaitNamedPipeW(pipe.c_str(), 200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace prn::test
