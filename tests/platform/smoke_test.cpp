/*
 * Checks that an armed failure hits the chosen call, and that the open-key count tracks only keys
 * the caller opened.
 */
#include "support/support.h"

TEST(Seam, CountsAndFailsTheArmedCall) {
  prn::os::seam::arm(2, ERROR_ACCESS_DENIED, prn::os::Call::SetEvent);
  EXPECT_FALSE(prn::os::SetEvent(nullptr));  // first matching call: real failure
  EXPECT_FALSE(prn::os::SetEvent(nullptr));  // second: injected
  // The null handle alone would give ERROR_INVALID_HANDLE, so this code shows the second failure
  // was the injected one.
  EXPECT_EQ(prn::os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(prn::os::seam::fired());
  prn::os::seam::disarm();
}

TEST(Seam, CountsOpenedKeysButNotPredefinedRoots) {
  const auto before = prn::test::OpenResources::now();
  const auto path = prn::test::W("Software\\") + prn::test::unique_name("seam");
  HKEY key = nullptr;
  ASSERT_EQ(prn::os::RegCreateKeyW(HKEY_CURRENT_USER, path.c_str(), &key), ERROR_SUCCESS);
  EXPECT_EQ(prn::test::OpenResources::now().keys, before.keys + 1);
  EXPECT_EQ(prn::os::RegCloseKey(key), ERROR_SUCCESS);
  // Succeeds without being counted; a decrement here would leave the final count one below before.
  EXPECT_EQ(prn::os::RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(prn::os::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(prn::test::OpenResources::now(), before);
}
