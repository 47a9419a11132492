// Save-As option sets: default and numbered sets, the protected-mode root,
// deletion.
#include "fixture.h"

#include <cstring>

namespace prn::test {
namespace {

class SaveAs : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Process ID and printer ID are both part of the made-up user, so test processes running side
    // by side do not meet under one protected-mode key.
    sid_ = W("S-1-5-21-") + W(std::to_string(process::self_id())) + W("-") + W(std::to_string(printer_id()));
    owns(protected_user());
  }
  wstring options() const { return group_path(W("Save As Option Settings")); }
  wstring protected_user() const {
    return W("Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER\\") + sid_;
  }
  // The printer's options key below the protected-mode root.
  wstring protected_options() const {
    // The whole ordinary path, settings root included, is repeated below the user's key; the two
    // trees differ in nothing but this prefix.
    return protected_user() + W("\\") + root() + W("\\") + printer() + W("\\Save As Option Settings");
  }
  void protect() { set_protected_mode(true, sid_); }
  wstring sid_;
};

TEST_F(SaveAs, ValueNamesByIndex) {
  // The position in these lists is the index that the getters and setters take, so the order is
  // part of the contract: 0 is "Output Path" for texts and "File Format" for numbers.
  const char* text[] = {"Output Path", "Filename"};
  const char* dword[] = {"File Format", "Open printer document with default viewer", "Open output folder",
                         "Save each page as separate file", "Append File", "Cancel was pressed",
                         "Show append warning message", "Show overwrite warning message", "Color Depth"};
  for (int i = 0; i < 2; i++) EXPECT_EQ(wstring(SaveAsStringValueName(i)), W(text[i]));
  for (int i = 0; i < 9; i++) EXPECT_EQ(wstring(SaveAsDwordValueName(i)), W(dword[i]));
  // 2 here and 9 below are the first indexes past the tables; the negative ones catch a check that
  // compares a signed index with the upper bound alone.
  for (int i : {-1, 2, INT32_MIN}) EXPECT_EQ(SaveAsStringValueName(i), nullptr) << i;
  for (int i : {-1, 9, INT32_MAX}) EXPECT_EQ(SaveAsDwordValueName(i), nullptr) << i;
}

TEST_F(SaveAs, EveryValueRoundTripsInTheDefaultSetAndInANumberedSet) {
  for (int32_t i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    // 99 is never stored by this test, so finding it after both failed reads shows that neither
    // wrote to the location.
    DWORD v = 99;
    EXPECT_EQ(GetDefaultSaveAsDword(record(), i, &v), 0);
    EXPECT_EQ(GetSaveAsSetDword(record(), i, 7, &v), 0);
    EXPECT_EQ(v, 99u) << "missing leaves the location";
    // Each set and index gets a number of its own, for example 1004 and 2004 for index 4, so a
    // mix-up of sets or of value names shows in the reads below. Both writes come before both
    // reads for the same reason.
    ASSERT_EQ(SetDefaultSaveAsDword(record(), i, 1000u + i), 1);
    ASSERT_EQ(SetSaveAsSetDword(record(), i, 7, 2000u + i), 1);
    EXPECT_EQ(GetDefaultSaveAsDword(record(), i, &v), 1);
    EXPECT_EQ(v, 1000u + i);
    EXPECT_EQ(GetSaveAsSetDword(record(), i, 7, &v), 1);
    EXPECT_EQ(v, 2000u + i);
    auto stored = get(options() + W("\\7"), SaveAsDwordValueName(i));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_DWORD));
  }
  for (int32_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    wstring a = W("C:\\out\\default ") + W(std::to_string(i)), b = W("set 7 text ") + W(std::to_string(i));
    ASSERT_EQ(SetDefaultSaveAsString(record(), i, a.c_str()), 1);
    ASSERT_EQ(SetSaveAsSetString(record(), i, 7, b.c_str()), 1);
    WCHAR buffer[64] = {};
    // The size offered leaves out the last unit, 126 of 128 bytes, so the zeroed buffer still ends
    // in a null if the text comes back without a terminator.
    DWORD size = sizeof buffer - 2;
    EXPECT_EQ(GetDefaultSaveAsString(record(), i, buffer, &size), 1);
    EXPECT_EQ(wstring(buffer), a);
    std::fill(std::begin(buffer), std::end(buffer), 0);
    // The getter takes the size by pointer and may change it, so the capacity is set again before
    // each read.
    size = sizeof buffer - 2;
    EXPECT_EQ(GetSaveAsSetString(record(), i, 7, buffer, &size), 1);
    EXPECT_EQ(wstring(buffer), b);
    // With no buffer the call returns 0 and still reports the bytes needed. "set 7 text 0" has 12
    // units, so 24 or, with a stored terminator, 26 is accepted.
    size = 0;
    EXPECT_EQ(GetSaveAsSetString(record(), i, 7, nullptr, &size), 0) << "size query";
    EXPECT_TRUE(size == 2 * b.size() || size == 2 * b.size() + 2);
    EXPECT_TRUE(get(options() + W("\\Default Settings"), SaveAsStringValueName(i))->is_text(a));
  }
}

TEST_F(SaveAs, TextsHaveNoLengthBoundAndNullIsRefused) {
  wstring long_text(2000, 'x');
  EXPECT_EQ(SetDefaultSaveAsString(record(), 0, long_text.c_str()), 1);
  EXPECT_EQ(SetDefaultSaveAsString(record(), 1, nullptr), 0);
  // An empty text is a value like any other and is stored; null alone is refused.
  EXPECT_EQ(SetDefaultSaveAsString(record(), 1, WSTR("")), 1);
  EXPECT_TRUE(get(options() + W("\\Default Settings"), W("Filename"))->is_text(W("")));
}

TEST_F(SaveAs, IndexesOutsideTheTablesAndNullRecordsTouchNothing) {
  // Both start values are compared again at the end, after the failed reads, to show that no
  // refused call wrote through its pointers.
  DWORD v = 5;
  WCHAR buffer[8];
  DWORD size = sizeof buffer;
  EXPECT_EQ(SetDefaultSaveAsDword(record(), 9, 1), 0);
  EXPECT_EQ(SetSaveAsSetDword(record(), -1, 7, 1), 0);
  EXPECT_EQ(SetDefaultSaveAsString(record(), 2, WSTR("x")), 0);
  EXPECT_EQ(SetSaveAsSetString(record(), -1, 7, WSTR("x")), 0);
  EXPECT_EQ(SetDefaultSaveAsDword(nullptr, 0, 1), 0);
  EXPECT_EQ(SetSaveAsSetString(nullptr, 0, 7, WSTR("x")), 0);
  // Arguments have to be checked before any key is created: a setter that opened its key first
  // would leave the printer's key behind even though it returned 0.
  EXPECT_FALSE(key_exists(printer_path()));
  // Set 7 must exist from here on, so that the reads below fail because of their arguments and not
  // for want of a key.
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, 7, 1), 1);
  EXPECT_EQ(GetSaveAsSetDword(record(), 9, 7, &v), 0);
  EXPECT_EQ(GetDefaultSaveAsDword(record(), -1, &v), 0);
  EXPECT_EQ(GetSaveAsSetString(record(), 2, 7, buffer, &size), 0);
  EXPECT_EQ(GetSaveAsSetDword(nullptr, 0, 7, &v), 0);
  EXPECT_EQ(GetSaveAsSetDword(record(), 0, 7, nullptr), 0);
  EXPECT_EQ(DeleteSaveAsSet(nullptr, 7), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(size, sizeof buffer);
}

TEST_F(SaveAs, SetNumbersOfAtMostFourCharacters) {
  // The sign counts as a character: -999 has four and is accepted, -1000 has five and is refused,
  // just as 9999 and 10000 are on the positive side.
  for (int32_t set : {0, -3, 9999, -999}) {
    SCOPED_TRACE(set);
    ASSERT_EQ(SetSaveAsSetDword(record(), 4, set, 1), 1);
    EXPECT_TRUE(key_exists(options() + W("\\") + W(std::to_string(set))));
  }
  for (int32_t set : {10000, -1000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(set);
    DWORD v = 0;
    EXPECT_EQ(SetSaveAsSetDword(record(), 4, set, 1), 0);
    EXPECT_EQ(SetSaveAsSetString(record(), 0, set, WSTR("x")), 0);
    EXPECT_EQ(GetSaveAsSetDword(record(), 4, set, &v), 0);
    EXPECT_EQ(DeleteSaveAsSet(record(), set), 0);
    EXPECT_FALSE(key_exists(options() + W("\\") + W(std::to_string(set))));
  }
}

TEST_F(SaveAs, NumberedSetsDoNotFallBackToTheDefaultSet) {
  ASSERT_EQ(SetDefaultSaveAsString(record(), 0, WSTR("default path")), 1);
  // Set 7 is given a file name so that its key exists; the read of its missing output path then
  // has to fail although the default set holds one.
  ASSERT_EQ(SetSaveAsSetString(record(), 1, 7, WSTR("name")), 1);
  WCHAR buffer[32];
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetSaveAsSetString(record(), 0, 7, buffer, &size), 0);
}

TEST_F(SaveAs, ProtectedModeRootIsForReadsAndDeletionOfNumberedSets) {
  protect();
  // The ordinary set holds 1 and the protected one gets 3 further down, so the number read tells
  // which root was used.
  ASSERT_EQ(SetSaveAsSetDword(record(), 2, 7, 1), 1);
  EXPECT_TRUE(get(options() + W("\\7"), W("Open output folder"))) << "writes stay under the settings root";
  DWORD v = 0;
  EXPECT_EQ(GetSaveAsSetDword(record(), 2, 7, &v), 0) << "reads look only under the protected root";
  // The setters do not write to the protected root, so the test puts the values there itself.
  put_dword(protected_options() + W("\\7"), W("Open output folder"), 3);
  put_exact(protected_options() + W("\\7"), W("Filename"), W("protected.pdf"));
  EXPECT_EQ(GetSaveAsSetDword(record(), 2, 7, &v), 1);
  EXPECT_EQ(v, 3u);
  WCHAR buffer[32] = {};
  DWORD size = sizeof buffer - 2;
  EXPECT_EQ(GetSaveAsSetString(record(), 1, 7, buffer, &size), 1);
  EXPECT_EQ(wstring(buffer), W("protected.pdf"));
  // The default set ignores the flag.
  ASSERT_EQ(SetDefaultSaveAsDword(record(), 0, 8), 1);
  EXPECT_EQ(GetDefaultSaveAsDword(record(), 0, &v), 1);
  EXPECT_EQ(v, 8u);
  // Deletion follows the flag as reads do, so set 7 goes from the protected root while its
  // namesake, written with the flag on, remains.
  EXPECT_EQ(DeleteSaveAsSet(record(), 7), 1);
  EXPECT_FALSE(key_exists(protected_options() + W("\\7")));
  EXPECT_TRUE(key_exists(options() + W("\\7"))) << "the ordinary set stays";
  // Cleared, the flag sends reads back to the ordinary root.
  set_protected_mode(false, sid_);
  // The 1 stored at the start is visible again, which shows that it was hidden by the flag and not
  // lost.
  EXPECT_EQ(GetSaveAsSetDword(record(), 2, 7, &v), 1);
  EXPECT_EQ(v, 1u);
}

TEST_F(SaveAs, ProtectedRootThatCannotBeFormedFails) {
  DWORD v = 0;
  // An ordinary set 1 is there on purpose: a read or deletion that fell back to the ordinary root
  // would succeed and be noticed.
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, 1, 1), 1);
  set_protected_mode(true, W(""));
  EXPECT_EQ(GetSaveAsSetDword(record(), 0, 1, &v), 0) << "no user to look under";
  // The fixed part of the protected root has 68 units, so a user of 255 units makes 323, well over
  // 264.
  set_protected_mode(true, wstring(255, '1'));
  EXPECT_EQ(GetSaveAsSetDword(record(), 0, 1, &v), 0) << "longer than the root's 264 units";
  EXPECT_EQ(DeleteSaveAsSet(record(), 1), 0);
  EXPECT_TRUE(key_exists(options() + W("\\1")));
}

TEST_F(SaveAs, DeleteRemovesOneSetWithItsValuesAndNothingElse) {
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, 7, 1), 1);
  ASSERT_EQ(SetSaveAsSetString(record(), 0, 7, WSTR("x")), 1);
  // Set 8, set -3 and the default set are the neighbours that deleting set 7 must leave alone.
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, 8, 1), 1);
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, -3, 1), 1);
  ASSERT_EQ(SetDefaultSaveAsDword(record(), 0, 1), 1);
  EXPECT_EQ(DeleteSaveAsSet(record(), 7), 1);
  EXPECT_FALSE(key_exists(options() + W("\\7")));
  EXPECT_EQ(DeleteSaveAsSet(record(), 7), 0) << "already gone";
  EXPECT_EQ(DeleteSaveAsSet(record(), -3), 1);
  EXPECT_TRUE(key_exists(options() + W("\\8")));
  EXPECT_TRUE(key_exists(options() + W("\\Default Settings")));
  // A set with a key of its own below it is refused and stays whole.
  put_exact(options() + W("\\8\\Nested"), W("v"), W("1"));
  EXPECT_EQ(DeleteSaveAsSet(record(), 8), 0);
  EXPECT_TRUE(get(options() + W("\\8"), W("File Format")));
}

TEST_F(SaveAs, DeleteThatTheRegistryRefusesLeavesTheSet) {
  using prn::os::Call;
  ASSERT_EQ(SetSaveAsSetDword(record(), 0, 7, 1), 1);
  for (Call call : {Call::RegOpenKeyExW, Call::RegDeleteKeyW}) {
    SCOPED_TRACE(prn::os::seam::call_name(call));
    // The printer-map lookup is the first open; the options key the second.
    prn::os::seam::arm(call == Call::RegOpenKeyExW ? 2 : 1, ERROR_ACCESS_DENIED, call);
    EXPECT_EQ(DeleteSaveAsSet(record(), 7), 0);
    // Without this check a deletion that failed for another reason, before reaching the armed
    // call, would pass as the refusal under test.
    EXPECT_TRUE(prn::os::seam::fired());
    prn::os::seam::disarm();
    EXPECT_TRUE(key_exists(options() + W("\\7")));
  }
  // Succeeding now shows that the armed faults alone stood in the way and that the failed attempts
  // left the set deletable.
  EXPECT_EQ(DeleteSaveAsSet(record(), 7), 1);
}

TEST_F(SaveAs, DeleteWithoutAnyOptionsKeyFails) { EXPECT_EQ(DeleteSaveAsSet(record(), 0), 0); }

TEST_F(SaveAs, OperationTableReachesEveryValueOfBothKindsOfSet) {
  using prn::settings::kSettingOperationCount;
  using prn::settings::kSettingOperations;
  using prn::settings::SettingKind;
  // Entries of other groups are skipped without a word, so these counts are what catches a Save-As
  // entry missing from the table.
  int defaults = 0, sets = 0;
  for (uint32_t i = 0; i < kSettingOperationCount; i++) {
    auto& op = kSettingOperations[i];
    SCOPED_TRACE(op.name);
    if (std::strcmp(op.group, "SaveAsDefault") == 0) {
      defaults++;
      if (op.kind == SettingKind::dword) {
        DWORD v = 0;
        // The number depends on the table position, so two entries wired to the same value cannot
        // pass on a leftover: entry 3 must read back 43.
        ASSERT_EQ(op.set.dword(record(), 40 + i), 1);
        EXPECT_EQ(op.get.dword(record(), &v), 1);
        EXPECT_EQ(v, 40 + i);
      } else {
        ASSERT_EQ(op.kind, SettingKind::text);
        ASSERT_EQ(op.set.text(record(), WSTR("t")), 1);
      }
      EXPECT_TRUE(get(options() + W("\\Default Settings"), op.value_name));
    } else if (std::strcmp(op.group, "SaveAsSet") == 0) {
      sets++;
      if (op.kind == SettingKind::set_dword) {
        DWORD v = 0;
        // Numbered-set entries take the set as an extra argument, hence their own kinds and
        // function members; the key named "12" below shows that it was passed on.
        ASSERT_EQ(op.set.set_dword(record(), 12, 40 + i), 1);
        EXPECT_EQ(op.get.set_dword(record(), 12, &v), 1);
        EXPECT_EQ(v, 40 + i);
      } else {
        ASSERT_EQ(op.kind, SettingKind::set_text);
        ASSERT_EQ(op.set.set_text(record(), 12, WSTR("t")), 1);
      }
      EXPECT_TRUE(get(options() + W("\\12"), op.value_name));
    }
  }
  // Nine numbers and two texts make 11 for each kind of set, the same tables that
  // ValueNamesByIndex covers.
  EXPECT_EQ(defaults, 11);
  EXPECT_EQ(sets, 11);
}

}  // namespace
}  // namespace prn::test
