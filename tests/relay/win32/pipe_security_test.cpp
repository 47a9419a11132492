// The relay's pipe as another user of the machine meets it: its DACL grants
// the owner, SYSTEM and the administrators, and neither everyone nor
// anonymous, who could otherwise open it to read and hold its one instance.
#include "relay/fixture.h"

#include "prnrelay.h"

#include <algorithm>
#include <aclapi.h>
#include <sddl.h>

namespace prn::test {
namespace {

class PipeSecurity : public RelayTest {};

TEST_F(PipeSecurity, TheDaclGrantsOnlyTheOwnerSystemAndAdministrators) {
  start();
  ASSERT_TRUE(pipe_ready(pipe_));
  unique_pipe reader(os::CreateFileW(pipe_.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid()) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(reader.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL grants everyone everything";
  std::vector<std::string> granted;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
    granted.emplace_back(sid, sid + wcslen(sid));
    LocalFree(sid);
  }
  LocalFree(descriptor);
  // SYSTEM, the administrators, the owner's rights.
  EXPECT_EQ(granted, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-3-4"}));
  for (const char* nobody : {"S-1-1-0", "S-1-5-7"})
    EXPECT_EQ(std::count(granted.begin(), granted.end(), nobody), 0) << nobody;
  reader.reset();
}

}  // namespace
}  // namespace prn::test
