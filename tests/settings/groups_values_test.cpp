// The groups built on the value primitives: HTML conversion, font-list
// counts, redirect printing, post-print actions and SharePoint upload. One
// table per encoding over every setting of these groups.
#include "groups_support.h"

#include <climits>

namespace prn::test {
namespace {

class GroupValues : public SettingsTest {};

// ---- Numbers (decimal text) ---------------------------------------------------
struct NumberRow {
  const char* name;
  int (*get)(const DriverDevMode*, int32_t*);
  int (*set)(const DriverDevMode*, int32_t);
  const char* key;
  const char* value;
  int32_t fallback;
  int32_t lo;  // the highest accepted is always 9999999, the longest text that fits
};

const NumberRow kNumbers[] = {
    {"HtmlPageSize", GetHtmlPageSize, SetHtmlPageSize, "Html Settings", "Page size setting", 0, -999999},
    {"HtmlCssSetting", GetHtmlCssSetting, SetHtmlCssSetting, "Html Settings", "CSS settings", 1, -999999},
    {"HtmlVectorGraphicsMode", GetHtmlVectorGraphicsMode, SetHtmlVectorGraphicsMode, "Html Settings",
     "Vector graphics display mode", 1, -999999},
    {"HtmlEmbedAllFonts", GetHtmlEmbedAllFonts, SetHtmlEmbedAllFonts, "Html Settings", "Embed all fonts", 1, -999999},
    {"HtmlCreateSubset", GetHtmlCreateSubset, SetHtmlCreateSubset, "Html Settings", "Create subset", 1, -999999},
    {"HtmlSeparatePages", GetHtmlSeparatePages, SetHtmlSeparatePages, "Html Settings", "Separate pages", 0, -999999},
    {"HtmlEmbedLicensedFonts", GetHtmlEmbedLicensedFonts, SetHtmlEmbedLicensedFonts, "Html Settings",
     "Embed licensed fonts", 0, -999999},
    {"PdfForceEmbedFontCount", GetPdfForceEmbedFontCount, SetPdfForceEmbedFontCount,
     "Pdf Settings\\Force Embed Fonts", "Font count", 0, 0},
    {"PdfForbidEmbedFontCount", GetPdfForbidEmbedFontCount, SetPdfForbidEmbedFontCount,
     "Pdf Settings\\Forbid Embed Fonts", "Font count", 0, 0},
    {"HtmlForceEmbedFontCount", GetHtmlForceEmbedFontCount, SetHtmlForceEmbedFontCount,
     "Html Settings\\Force Embed Fonts", "Font count", 0, 0},
    {"HtmlForbidEmbedFontCount", GetHtmlForbidEmbedFontCount, SetHtmlForbidEmbedFontCount,
     "Html Settings\\Forbid Embed Fonts", "Font count", 0, 0},
    {"RedirectPrinterCount", GetRedirectPrinterCount, SetRedirectPrinterCount, "Redirect Printing Settings",
     "Printer count", 0, 0},
};

TEST_F(GroupValues, Numbers) {
  for (const auto& row : kNumbers) {
    SCOPED_TRACE(row.name);
    const wstring key = group_path(W(row.key));
    const wstring value = W(row.value);
    int32_t out = 12345;
    EXPECT_EQ(0, row.get(record(), nullptr)) << "a null destination is refused";
    EXPECT_EQ(1, row.get(nullptr, &out));
    EXPECT_EQ(row.fallback, out);
    out = 12345;
    EXPECT_EQ(1, row.get(record(), &out)) << "missing";
    EXPECT_EQ(row.fallback, out);

    for (int32_t v : {row.lo, 0, 7, 9999999}) {
      ASSERT_EQ(1, row.set(record(), v)) << v;
      EXPECT_TRUE(get(key, value)->is_text(W(std::to_string(v))));
      EXPECT_EQ(1, row.get(record(), &out));
      EXPECT_EQ(v, out);
    }
    for (int32_t v : {row.lo - 1, 10000000, INT_MAX, INT_MIN}) {
      EXPECT_EQ(0, row.set(record(), v)) << v;
      EXPECT_TRUE(get(key, value)->is_text(W("9999999"))) << "a refused value leaves the stored one";
    }
    EXPECT_EQ(0, row.set(nullptr, 1));

    // Written by another tool.
    const struct {
      const char* stored;
      bool terminated;
      int32_t reads;
    } foreign[] = {{"12abc", false, 12}, {"abc", false, 0}, {"", false, 0}, {" -7", false, -7},
                   {"12345678", false, 12345678}, {"12345678", true, 12345678}, {"123456789", false, row.fallback}};
    for (const auto& f : foreign) {
      SCOPED_TRACE(f.stored);
      if (f.terminated) put_terminated(key, value, W(f.stored));
      else put_exact(key, value, W(f.stored));
      out = 12345;
      EXPECT_EQ(1, row.get(record(), &out));
      EXPECT_EQ(f.reads, out);
    }
  }
}

// ---- Switches ("Yes"/"No") ----------------------------------------------------
struct SwitchRow {
  const char* name;
  int (*get)(const DriverDevMode*);
  int (*set)(const DriverDevMode*, int32_t);
  const char* key;
  const char* value;
};

const SwitchRow kSwitches[] = {
    {"OpenOutputFolder", GetOpenOutputFolder, SetOpenOutputFolder, "Post Print Settings", "Open output folder"},
    {"SendInEmail", GetSendInEmail, SetSendInEmail, "Post Print Settings", "Send in email"},
    {"ViewInDefaultViewer", GetViewInDefaultViewer, SetViewInDefaultViewer, "Post Print Settings",
     "View in default viewer"},
    {"SharePointUpload", GetSharePointUpload, SetSharePointUpload, "Post Print Settings\\SharePoint Settings",
     "SharePoint Upload"},
    {"SharePointSilent", GetSharePointSilent, SetSharePointSilent, "Post Print Settings\\SharePoint Settings",
     "SharePoint Silent"},
    {"RedirectPrintingLogEnabled", GetRedirectPrintingLogEnabled, SetRedirectPrintingLogEnabled,
     "Redirect Printing Settings", "Enable Redirect Printing Log"},
};

TEST_F(GroupValues, Switches) {
  for (const auto& row : kSwitches) {
    SCOPED_TRACE(row.name);
    const wstring key = group_path(W(row.key));
    const wstring value = W(row.value);
    EXPECT_EQ(0, row.get(record())) << "missing";
    EXPECT_EQ(0, row.get(nullptr));
    EXPECT_EQ(0, row.set(nullptr, 1));
    const struct {
      int32_t on;
      const char* stored;
    } writes[] = {{1, "Yes"}, {2, "No"}, {1, "Yes"}, {-1, "No"}, {1, "Yes"}, {0, "No"}};
    for (const auto& w : writes) {
      ASSERT_EQ(1, row.set(record(), w.on));
      EXPECT_TRUE(get(key, value)->is_text(W(w.stored)));
      EXPECT_EQ(w.on == 1, row.get(record())) << w.on;
    }
    const struct {
      const char* stored;
      bool terminated;
      int on;
    } foreign[] = {{"yEs", false, 1}, {"YES", true, 1}, {"yes ", false, 0}, {"1", false, 0},
                   {"true", false, 0}, {"y", false, 0}, {"yesyesyes", false, 0}};
    for (const auto& f : foreign) {
      if (f.terminated) put_terminated(key, value, W(f.stored));
      else put_exact(key, value, W(f.stored));
      EXPECT_EQ(f.on, row.get(record())) << f.stored;
    }
  }
}

// ---- Texts: bounded ones, and the programs (unbounded, no size query) ------------
struct TextRow {
  const char* name;
  int (*get)(const DriverDevMode*, WCHAR*, DWORD*);
  int (*set)(const DriverDevMode*, const WCHAR*);
  const char* key;
  const char* value;
  size_t longest;      // 0: no limit
  bool size_query;     // a null buffer asks for the size
};

const TextRow kTexts[] = {
    {"HtmlOutputDirectory", GetHtmlOutputDirectory, SetHtmlOutputDirectory, "Html Settings",
     "Html content output directory", 259, true},
    {"RedirectPrintingLogFile", GetRedirectPrintingLogFile, SetRedirectPrintingLogFile, "Redirect Printing Settings",
     "Redirect Printing Log File", 259, true},
    {"SharePointServer", GetSharePointServer, SetSharePointServer, "Post Print Settings\\SharePoint Settings",
     "SharePoint Server", 259, true},
    {"SharePointDirectory", GetSharePointDirectory, SetSharePointDirectory,
     "Post Print Settings\\SharePoint Settings", "SharePoint Directory", 259, true},
    {"SharePointUser", GetSharePointUser, SetSharePointUser, "Post Print Settings\\SharePoint Settings",
     "SharePoint User", 259, true},
    {"SharePointLogFile", GetSharePointLogFile, SetSharePointLogFile, "Post Print Settings\\SharePoint Settings",
     "SharePoint Logfile", 259, true},
    {"EmailProgram32", GetEmailProgram32, SetEmailProgram32, "Post Print Settings", "Email sending program 32bit", 0,
     false},
    {"EmailProgram64", GetEmailProgram64, SetEmailProgram64, "Post Print Settings", "Email sending program 64bit", 0,
     false},
    {"SharePointUtility", GetSharePointUtility, SetSharePointUtility, "Post Print Settings", "SharePoint utility", 0,
     false},
};

TEST_F(GroupValues, Texts) {
  for (const auto& row : kTexts) {
    SCOPED_TRACE(row.name);
    const wstring key = group_path(W(row.key));
    const wstring value = W(row.value);
    Marked out(1100);
    DWORD size = out.bytes();
    EXPECT_EQ(0, row.get(record(), out.data(), &size)) << "missing";
    EXPECT_EQ(out.bytes(), size);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(0, row.set(record(), nullptr));
    EXPECT_EQ(0, row.set(nullptr, WSTR("x")));

    const wstring longest = varied(row.longest ? row.longest : 1000);
    ASSERT_EQ(1, row.set(record(), longest.c_str()));
    EXPECT_TRUE(get(key, value)->is_text(longest));
    if (row.longest) {
      EXPECT_EQ(0, row.set(record(), varied(row.longest + 1, 'A').c_str()));
      EXPECT_TRUE(get(key, value)->is_text(longest)) << "a refused text leaves the stored one";
    }
    const DWORD stored = DWORD(get(key, value)->bytes.size());
    size = out.bytes();
    ASSERT_EQ(1, row.get(record(), out.data(), &size));
    EXPECT_EQ(stored, size);
    EXPECT_EQ(longest, wstring(out.data(), longest.size()));
    if (stored == 2 * longest.size()) {
      EXPECT_EQ(Marked::kMark, out.units[longest.size()]) << "exactly the stored bytes, no terminator added";
    }

    // Asking for the size.
    Marked small(4);
    size = 0;
    EXPECT_EQ(0, row.get(record(), small.data(), &size));
    EXPECT_EQ(stored, size);
    EXPECT_TRUE(small.untouched());
    size = 77;
    EXPECT_EQ(0, row.get(record(), nullptr, &size));
    EXPECT_EQ(row.size_query ? stored : 77u, size);
    EXPECT_EQ(0, row.get(record(), out.data(), nullptr));
    EXPECT_EQ(0, row.get(nullptr, out.data(), &size));
  }
}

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
