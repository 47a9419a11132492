// Every settings getter and setter of the operation table, with each of its
// platform calls failing in turn (settings_faults.h), and the deletion of a
// Save-As set.
#include "settings_faults.h"

namespace prn::test {
namespace {

TEST_F(SettingsFaults, EveryOperationKeepsItsPromisesWhenAnyCallFails) {
  sweep_operations(faults::Win32Calls{}, "settings");
}

}  // namespace
}  // namespace prn::test

namespace prn::test {
namespace {

// Deleting a Save-As set: gone when it says 1, there as it was when it says 0.
TEST_F(SettingsFaults, DeletingASaveAsSetIsWholeOrNotAtAll) {
  const OpenResources base = OpenResources::now();
  const wstring set_key = group_path(W("Save As Option Settings\\7"));
  int result = -1;
  long sites = faults::sweep(
      "DeleteSaveAsSet", [&] { ASSERT_EQ(1, SetSaveAsSetDword(record(), 0, 7, 42)); },
      [&] { result = DeleteSaveAsSet(record(), 7); },
      [&](bool faulted) {
        DWORD v = 0;
        if (result == 1) {
          EXPECT_FALSE(key_exists(set_key));
        } else {
          EXPECT_TRUE(faulted);
          EXPECT_EQ(1, GetSaveAsSetDword(record(), 0, 7, &v));
          EXPECT_EQ(v, 42u);
        }
        EXPECT_EQ(OpenResources::now(), base);
      });
  faults::report("settings (Save-As set deletion)", {1, sites});
  EXPECT_GT(sites, 0);
}

}  // namespace
}  // namespace prn::test
