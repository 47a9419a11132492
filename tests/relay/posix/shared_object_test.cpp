// libprnrelay.so as an application loads it: the library's relay and the
// application's window meet in the one table of libprnplatform.so.
#include "relay/fixture.h"

#include <dlfcn.h>

namespace prn::test {
namespace {

using WaitFn = int (*)(const WCHAR*, HWND, UINT);
using EndFn = int (*)(const WCHAR*);
using PriorityFn = int (*)(int);

class SharedObject : public RelayTest {};

TEST_F(SharedObject, RunsARelayThroughTheExports) {
  // Stays loaded: the listener runs the library's code after the stop returns.
  void* lib = dlopen(PRN_RELAY_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto wait = reinterpret_cast<WaitFn>(dlsym(lib, "WaitForPrnPipe"));
  auto end = reinterpret_cast<EndFn>(dlsym(lib, "EndWaitPrnPipe"));
  auto priority = reinterpret_cast<PriorityFn>(dlsym(lib, "SetListeningPriority"));
  ASSERT_TRUE(wait && end && priority);
  EXPECT_EQ(dlsym(lib, "_ZN3prn5relay20ListenerThreadHandleE"), nullptr) << "internals stay hidden";

  ASSERT_EQ(wait(pipe_.c_str(), window_->hwnd(), kRelayMessage), 1);
  EXPECT_NE(priority(THREAD_PRIORITY_ABOVE_NORMAL), 0);
  EXPECT_TRUE(send_messages(pipe_, {make_record(5, 64)}));
  ASSERT_TRUE(window_->wait_for(1));
  EXPECT_EQ(window_->deliveries()[0].record, make_record(5, 64));
  EXPECT_EQ(end(pipe_.c_str()), 1);
  EXPECT_EQ(priority(0), 0);
}

}  // namespace
}  // namespace prn::test
