// The groups built on the value primitives, where they meet: values of the
// same name in different groups are different values. Every row's own
// behaviour is walked in groups_rows_test.
#include "groups_support.h"

namespace prn::test {
namespace {

class GroupValues : public SettingsTest {};

TEST_F(GroupValues, SameNamesInOtherGroupsStayApart) {
  ASSERT_EQ(1, SetPdfEmbedAllFonts(record(), 5));
  ASSERT_EQ(1, SetHtmlEmbedAllFonts(record(), 0));
  int32_t pdf = 0;
  EXPECT_EQ(1, GetPdfEmbedAllFonts(record(), &pdf));
  EXPECT_EQ(5, pdf);
  ASSERT_EQ(1, SetOpenOutputFolder(record(), 1));
  EXPECT_FALSE(get(group_path(W("Save As Option Settings\\Default Settings")), W("Open output folder")));
}

}  // namespace
}  // namespace prn::test
