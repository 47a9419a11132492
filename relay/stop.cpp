// EndWaitPrnPipe: clears the run flag, then wakes the listener with a stop record.
#include "handle.h"
#include "relay/relay.h"

namespace prn::relay {
namespace {

// The stop kind, little-endian, then zeros.
constexpr unsigned char kStopRecord[protocol::kStopRecordSize] = {PRNRELAY_KIND_STOP & 0xFF, PRNRELAY_KIND_STOP >> 8};

unique_pipe connect_to_relay(LPCWSTR pipe_name) {
  for (;;) {
    unique_pipe pipe(os::CreateFileW(pipe_name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe || os::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    // Busy while a client is served; a stopped listener does not accept again,
    // so this wait ends unfulfilled and the loop with it.
    if (!os::WaitNamedPipeW(pipe_name, kHandlerSpellMs)) return unique_pipe();
  }
}

}  // namespace
}  // namespace prn::relay

using namespace prn;
using namespace prn::relay;

extern "C" int EndWaitPrnPipe(LPCWSTR pipe_name) {
  if (!pipe_name) return 0;
  // Before connecting, so that the listener, back from the stop record's
  // handler (or from the client it is serving), finds its relay stopped.
  StopGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (HANDLE thread = ListenerThreadHandle.exchange(nullptr, std::memory_order_acq_rel)) os::CloseHandle(thread);

  unique_pipe pipe = connect_to_relay(pipe_name);
  if (!pipe) return 1;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!os::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return 1;
  DWORD written = 0;
  os::WriteFile(pipe.get(), kStopRecord, protocol::kStopRecordSize, &written, nullptr);
  // A second with our end still open, in two sleeps of 500 ms as the request
  // has always made them: meanwhile the handler takes the stop record and the
  // listener ends, so a caller that goes on to unload the library or to start
  // a relay on the same name finds this one gone.
  os::Sleep(500);
  os::Sleep(500);
  return 1;
}
