// EndWaitPrnPipe: clears the run flag, wakes the listener with a stop record,
// and waits (within its bound) until the listener has ended.
#include "handle.h"
#include "relay/relay.h"

namespace prn::relay {
namespace {

// The stop kind, little-endian, then zeros.
constexpr unsigned char kStopRecord[protocol::kStopRecordSize] = {PRNRELAY_KIND_STOP & 0xFF, PRNRELAY_KIND_STOP >> 8};

constexpr DWORD kBusySpellMs = 100;

bool ended(HANDLE thread, DWORD ms = 0) { return os::WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }

DWORD left_until(ULONGLONG deadline) {
  ULONGLONG now = os::GetTickCount64();
  return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// The stop record's connection. Busy while a client is served: with a
// listener of ours the wait goes in short spells, since the listener, once
// it has cancelled that client, closes the instance instead of accepting
// again and the wait would only run out. A listener that has ended needs no
// stop record, and whoever holds the name now must not get one.
unique_pipe connect_to_relay(LPCWSTR pipe_name, HANDLE listener, ULONGLONG deadline) {
  for (;;) {
    if (listener && ended(listener)) return unique_pipe();
    // Identification only, as every driver-side open: a process that holds
    // the name cannot act as us.
    unique_pipe pipe(os::CreateFileW(pipe_name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe || os::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    DWORD left = left_until(deadline);
    if (!left) return unique_pipe();
    if (!listener) {
      if (!os::WaitNamedPipeW(pipe_name, left)) return unique_pipe();
      continue;
    }
    DWORD spell = left < kBusySpellMs ? left : kBusySpellMs;
    if (!os::WaitNamedPipeW(pipe_name, spell) && os::GetLastError() != ERROR_SEM_TIMEOUT) return unique_pipe();
  }
}

// A listener that the stop record did not end (its client holds it, or the
// stop was given another pipe's name) is cancelled out of ConnectNamedPipe;
// it cancels its handler itself. Waits until the listener ended or the bound.
void end_listener(HANDLE listener, ULONGLONG deadline) {
  while (!ended(listener)) {
    os::CancelSynchronousIo(listener);
    DWORD left = left_until(deadline);
    if (!left || ended(listener, left < kCancelSpellMs ? left : kCancelSpellMs)) return;
  }
}

}  // namespace
}  // namespace prn::relay

using namespace prn;
using namespace prn::relay;

extern "C" int EndWaitPrnPipe(LPCWSTR pipe_name) {
  if (!pipe_name) return 0;
  const ULONGLONG deadline = os::GetTickCount64() + kStopBoundMs;
  // Before connecting, so that the listener, back from the stop record's
  // handler (or from the client it is serving), finds its relay stopped.
  // The handle is this stop's from here on: it waits on it, then closes it.
  StopGeneration.fetch_add(1, std::memory_order_acq_rel);
  unique_thread listener(ListenerThreadHandle.exchange(nullptr, std::memory_order_acq_rel));

  if (unique_pipe pipe = connect_to_relay(pipe_name, listener.get(), deadline)) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (os::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
      DWORD written = 0;
      os::WriteFile(pipe.get(), kStopRecord, protocol::kStopRecordSize, &written, nullptr);
      // A second with our end still open, in two sleeps of 500 ms as the
      // request has always made them: meanwhile the handler takes the stop
      // record and the listener ends.
      os::Sleep(500);
      os::Sleep(500);
    }
  }
  // Once it has ended, nothing more reaches the window.
  if (listener) end_listener(listener.get(), deadline);
  return 1;
}
