// The watermark and Bates groups open the registry themselves: whichever
// registry call fails, they report it and close every key they opened.
#include "groups_support.h"

#include <functional>

namespace prn::test {
namespace {

// Stores known watermark and Bates values, then runs six setters and getters while the seam makes
// the k-th registry call of one type fail with access denied. k grows until a run ends without the
// fault firing, so the code under test decides how many failure points are tried. No run may
// change the count of open resources, and a real failure must give the operation's failure result
// and keep the stored values. The starting values are written again after each sweep, because the
// next one compares against them.
class DirectGroups : public SettingsTest {};

TEST_F(DirectGroups, EveryFailingRegistryCallIsReportedAndClosesEveryKey) {
  using prn::os::Call;
  ASSERT_EQ(1, SetWatermarkImagePath(record(), WSTR("old.png"), 1));
  ASSERT_EQ(1, SetWatermarkBrightness(record(), 60, 0));
  ASSERT_EQ(1, SetBatesFormatValue(record(), 2, WSTR("Prefix"), WSTR("old")));
  const wstring watermark = group_path(W("Watermark"));
  const wstring format = group_path(W("BatesNumbering\\2"));
  struct Op {
    const char* what;
    std::function<int()> run;
    int failed;           // the result when a call fails
    bool writer = false;  // opens the group first, and creates it when that fails
  };
  const Op ops[] = {
      {"set path", [&] { return SetWatermarkImagePath(record(), WSTR("new.png"), 1); }, 0, true},
      {"set brightness", [&] { return SetWatermarkBrightness(record(), 80, 0); }, 0, true},
      {"set format value", [&] { return SetBatesFormatValue(record(), 2, WSTR("Prefix"), WSTR("new")); }, 0, true},
      {"get path",
       [&] {
         Marked out(32);
         DWORD capacity = out.bytes();
         int r = GetWatermarkImagePath(record(), out.data(), &capacity, 1);
         EXPECT_TRUE(r ? out.text() == W("old.png") : out.untouched() && capacity == out.bytes());
         return r;
       },
       0},
      {"get brightness", [&] { return int(GetWatermarkBrightness(record(), 0)); }, 30},
      {"get format value",
       [&] {
         Marked out(32);
         DWORD capacity = 32;
         int r = GetBatesFormatValue(record(), 2, WSTR("Prefix"), out.data(), &capacity);
         EXPECT_TRUE(r ? out.text() == W("old") : out.untouched() && capacity == 32);
         return r;
       },
       0},
  };
  for (Call call : {Call::RegOpenKeyExW, Call::RegCreateKeyExW, Call::RegCreateKeyW, Call::RegQueryValueExW,
                    Call::RegSetValueExW}) {
    for (const auto& op : ops) {
      for (long k = 1;; k++) {
        SCOPED_TRACE(testing::Message() << op.what << ", call " << prn::os::seam::call_name(call) << " #" << k
                                        << " fails");
        auto before = OpenResources::now();
        prn::os::seam::arm(k, ERROR_ACCESS_DENIED, call);
        int result = op.run();
        bool fired = prn::os::seam::fired();
        prn::os::seam::disarm();
        EXPECT_EQ(OpenResources::now(), before);
        // The first open is the printer-map lookup, whose failure only
        // means "use the device name"; a writer's second is its try to open
        // the group, whose failure sends it to create the path.
        bool harmless = !fired || (call == Call::RegOpenKeyExW && (k == 1 || (op.writer && k == 2)));
        if (harmless) {
          EXPECT_NE(op.failed, result);
        } else {
          EXPECT_EQ(op.failed, result);
          // A failed write leaves what was stored.
          EXPECT_TRUE(get(watermark, W("First Image Portrait"))->is_text(W("old.png")));
          EXPECT_EQ((std::vector<BYTE>{60, 0, 0, 0}), get(watermark, W("First Image Landscape Brightness"))->bytes);
          EXPECT_TRUE(get(format, W("Prefix"))->is_text(W("old")));
        }
        if (!fired) break;
      }
      // Put back what a successful setter changed.
      ASSERT_EQ(1, SetWatermarkImagePath(record(), WSTR("old.png"), 1));
      ASSERT_EQ(1, SetWatermarkBrightness(record(), 60, 0));
      ASSERT_EQ(1, SetBatesFormatValue(record(), 2, WSTR("Prefix"), WSTR("old")));
    }
  }
}

}  // namespace
}  // namespace prn::test
