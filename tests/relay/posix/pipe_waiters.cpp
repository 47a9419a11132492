#include "relay/fixture.h"

#include "pipe_name.h"
#include "pipe_name_state.h"
#include "shared.h"

namespace prn::test {

// The name's shared state counts the threads asleep in WaitNamedPipeW.
bool a_client_waits(const wstring& pipe_name, std::chrono::milliseconds timeout) {
  posix::PipeName pn;
  std::string dir;
  DWORD error = 0;
  if (posix::check_pipe_name(pipe_name.c_str(), &pn, {1, 1, 1}) || !posix::runtime_dir(&dir, &error)) return false;
  auto view = posix::find_name(dir, pn, &error);
  return view && eventually([&] { return view->state().waiters.load() > 0; }, timeout);
}

}  // namespace prn::test
