#include "support/support.h"

TEST(Seam, CountsAndFailsTheArmedCall) {
  prn::os::seam::arm(2, ERROR_ACCESS_DENIED, prn::os::Call::SetEvent);
  EXPECT_FALSE(prn::os::SetEvent(nullptr));  // first matching call: real failure
  EXPECT_FALSE(prn::os::SetEvent(nullptr));  // second: injected
  EXPECT_EQ(prn::os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(prn::os::seam::fired());
  prn::os::seam::disarm();
}
