// Sixty kind 7 requests that all time out: the window's thread is stuck in
// the first one and takes none of the others. Nothing is kept for good once
// the thread is free again: the first reply buffer goes when its procedure
// returns, and the withdrawn records, which the window never gets, go with
// their reply buffers.
#include "app.h"
#include "prnrelay.h"
#include "relay/relay.h"

#include <atomic>

namespace prn::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 60;

TEST(LateRequests, SixtyTimedOutRequestsLeaveNothingOnceTheWindowIsFree) {
  const OpenResources base = OpenResources::now();
  const long kept_before = relay::kept_replies();
  std::atomic<bool> release{false};
  std::atomic<int> taken{0};
  {
    AppWindow window;
    ASSERT_NE(window.hwnd(), nullptr);
    window.respond_with([&](const Bytes&, uint8_t*) {
      if (taken++ == 0) eventually([&] { return release.load(); }, 600s);
    });
    const wstring pipe_name = unique_pipe_name("late");
    ASSERT_EQ(WaitForPrnPipe(pipe_name.c_str(), window.hwnd(), kAppMessage), 1);
    for (int i = 0; i < kRequests; i++) {
      client_pipe pipe = connect_client(pipe_name);
      ASSERT_TRUE(pipe.valid()) << i;
      ASSERT_TRUE(write_message(pipe.get(), make_record(7, 20, static_cast<uint8_t>(i))));
      ASSERT_TRUE(write_message(pipe.get(), pattern(10, 1)));
      ReadResult r = read_message(pipe.get());
      EXPECT_NE(r.error, 0u) << "request " << i << " was answered";
    }
    EXPECT_EQ(taken, 1) << "the window's thread took a request it should not have had";
    EXPECT_EQ(relay::kept_replies() - kept_before, kRequests) << "the reply buffers the window may still touch";
    release = true;
    EXPECT_EQ(EndWaitPrnPipe(pipe_name.c_str()), 1);
    ASSERT_TRUE(window.drain());
    EXPECT_EQ(window.deliveries().size(), 1u) << "a withdrawn request reached the window";
  }
  EXPECT_TRUE(eventually([&] { return OpenResources::now() == base && relay::kept_replies() == kept_before; }))
      << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(base) << ", "
      << relay::kept_replies() - kept_before << " reply buffers kept";
}

}  // namespace
}  // namespace prn::test
