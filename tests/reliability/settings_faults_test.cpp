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

TEST_F(SettingsFaults, DeletingASaveAsSetIsWholeOrNotAtAll) {
  sweep_save_as_deletion(faults::Win32Calls{}, "settings (Save-As set deletion)");
}

}  // namespace
}  // namespace prn::test
