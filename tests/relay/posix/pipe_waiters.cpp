/*
 * Tells a test how many clients wait for a pipe name, by finding the name's shared state once per
 * call and polling its waiter count.
 */
#include "relay/fixture.h"

#include "pipe_name.h"
#include "pipe_name_state.h"
#include "shared.h"

#include <algorithm>
#include <thread>

namespace prn::test {

// The name's shared state counts the threads asleep in WaitNamedPipeW.
namespace {
auto name_state(const wstring& pipe_name) {
  posix::PipeName pn;
  std::string dir;
  DWORD error = 0;
  decltype(posix::find_name(dir, pn, &error)) none{};
  // A nonzero result from check_pipe_name means a refused name; the empty view then stands for no
  // state.
  if (posix::check_pipe_name(pipe_name.c_str(), &pn, {1, 1, 1}) || !posix::runtime_dir(&dir, &error)) return none;
  return posix::find_name(dir, pn, &error);
}
}  // namespace

bool a_client_waits(const wstring& pipe_name, std::chrono::milliseconds timeout) {
  auto view = name_state(pipe_name);
  // Without a state this is false at once, with no polling.
  return view && eventually([&] { return view->state().waiters.load() > 0; }, timeout);
}

int most_clients_waiting(const wstring& pipe_name, std::chrono::milliseconds over) {
  auto view = name_state(pipe_name);
  uint32_t most = 0;
  for (auto end = std::chrono::steady_clock::now() + over; std::chrono::steady_clock::now() < end;) {
    // Sampled, so a peak shorter than the 200 microsecond sleep can be missed; without a state the
    // loop still runs its full time and gives 0.
    if (view) most = std::max(most, view->state().waiters.load());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return static_cast<int>(most);
}

}  // namespace prn::test
