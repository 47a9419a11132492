// Someone else has made the relay's pipe name first. The relay makes only
// the first instance of a name, so it makes none: its listener ends, and the
// stop sends the other owner nothing. (Natively only: Wine 8 makes a further
// instance despite FILE_FLAG_FIRST_PIPE_INSTANCE, which Windows documents as
// failing with ERROR_ACCESS_DENIED in CreateNamedPipe's page.)
#include "relay/fixture.h"

#include "prnrelay.h"
#include "relay/relay.h"

#include <thread>

namespace prn::test {
namespace {

using namespace std::chrono_literals;

class FirstInstance : public RelayTest {};

TEST_F(FirstInstance, ANameOwnedByAnotherGetsNoRelayAndNoStopRecord) {
  unique_pipe squatter(os::CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                        PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, nullptr));
  ASSERT_TRUE(squatter.valid());
  unique_thread waiting(os::CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        BOOL r = ConnectNamedPipe(p, nullptr);
        return r ? 0 : GetLastError();
      },
      squatter.get(), 0, nullptr));
  ASSERT_TRUE(waiting.valid());
  start();
  // The listener has ended: its instance was refused.
  EXPECT_TRUE(eventually([&] { return WaitForSingleObject(relay::ListenerThreadHandle.load(), 0) == WAIT_OBJECT_0; }));
  stop();
  std::this_thread::sleep_for(200ms);
  // The squatter's ConnectNamedPipe still waits: no stop record came.
  EXPECT_EQ(WaitForSingleObject(waiting.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(eventually([&] {
    CancelSynchronousIo(waiting.get());
    return WaitForSingleObject(waiting.get(), 20) == WAIT_OBJECT_0;
  }));
  DWORD code = 0;
  GetExitCodeThread(waiting.get(), &code);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "no client ever came";
}

}  // namespace
}  // namespace prn::test
