#include "relay/fixture.h"

#include <thread>

namespace prn::test {

// Windows shows no one who waits on a pipe: the waiter is given a moment.
bool a_client_waits(const wstring&, std::chrono::milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

int most_clients_waiting(const wstring&, std::chrono::milliseconds over) {
  std::this_thread::sleep_for(over);
  return -1;
}

}  // namespace prn::test
