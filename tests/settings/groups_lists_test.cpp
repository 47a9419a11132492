// The numbered lists: the four embedded-font lists and the redirect
// printers. Entries and count are separate values.
#include "groups_support.h"

#include <climits>

#include "platform.h"

namespace prn::test {
namespace {

// Runs the same checks over five numbered lists through a table of their accessors, so a new list
// needs only a new row in kLists. Entries go in by a zero-based index and are stored under a name
// numbered from 1, while the count is a text value of its own that neither limits nor deletes
// entries. The tests write through the accessors and then look at the registry directly, or plant
// values there and read them back. A second fixture covers the calls that treat the redirect
// printers as a whole, where entry and count change together.
class GroupLists : public SettingsTest {};

struct ListRow {
  const char* name;
  int (*get_count)(const DriverDevMode*, int32_t*);
  int (*set_count)(const DriverDevMode*, int32_t);
  int (*get)(const DriverDevMode*, WCHAR*, DWORD*, int32_t);
  int (*set)(const DriverDevMode*, const WCHAR*, int32_t);
  const char* key;
  const char* count_value;
  // Ends in a space. Index i is stored as this prefix plus i + 1, so index 0 of a font list is
  // "Font 1".
  const char* prefix;
};

const ListRow kLists[] = {
    {"PdfForceEmbed", GetPdfForceEmbedFontCount, SetPdfForceEmbedFontCount, GetPdfForceEmbedFont,
     SetPdfForceEmbedFont, "Pdf Settings\\Force Embed Fonts", "Font count", "Font "},
    {"PdfForbidEmbed", GetPdfForbidEmbedFontCount, SetPdfForbidEmbedFontCount, GetPdfForbidEmbedFont,
     SetPdfForbidEmbedFont, "Pdf Settings\\Forbid Embed Fonts", "Font count", "Font "},
    {"HtmlForceEmbed", GetHtmlForceEmbedFontCount, SetHtmlForceEmbedFontCount, GetHtmlForceEmbedFont,
     SetHtmlForceEmbedFont, "Html Settings\\Force Embed Fonts", "Font count", "Font "},
    {"HtmlForbidEmbed", GetHtmlForbidEmbedFontCount, SetHtmlForbidEmbedFontCount, GetHtmlForbidEmbedFont,
     SetHtmlForbidEmbedFont, "Html Settings\\Forbid Embed Fonts", "Font count", "Font "},
    {"RedirectPrinters", GetRedirectPrinterCount, SetRedirectPrinterCount, GetRedirectPrinter, SetRedirectPrinter,
     "Redirect Printing Settings", "Printer count", "Printer "},
};

// Entry index of a list as the getter gives it back, or nullopt.
std::optional<wstring> entry(const ListRow& row, const DriverDevMode* rec, int32_t index) {
  Marked out(64);
  // Offers 126 of the 128 bytes, so the last unit stays out of the getter's reach.
  DWORD size = out.bytes() - 2;
  if (!row.get(rec, out.data(), &size, index)) return std::nullopt;
  // The size comes back in bytes. Cutting the text by it first makes the result right whether or
  // not the stored bytes end in a null.
  return wstring(out.data(), size / 2).c_str();  // up to the first null
}

int32_t count(const ListRow& row, const DriverDevMode* rec) {
  // Starts at a number no test stores, so a getter that returns 1 without writing n is noticed.
  int32_t n = -99;
  EXPECT_EQ(1, row.get_count(rec, &n));
  return n;
}

// The list's name is part of the text, as in "PdfForceEmbed#0", so an entry that landed in another
// list does not match.
wstring entry_text(const ListRow& row, int32_t index) { return W(std::string(row.name) + "#" + std::to_string(index)); }

TEST_F(GroupLists, EntriesAndCountAreSeparateValues) {
  for (const auto& row : kLists) {
    SCOPED_TRACE(row.name);
    const wstring key = group_path(W(row.key));
    // A missing count is a success that reads 0, while a missing entry is a failure.
    EXPECT_EQ(0, count(row, record())) << "never written";
    EXPECT_FALSE(entry(row, record(), 0));

    for (int32_t i : {0, 1, 2, 9}) {
      ASSERT_EQ(1, row.set(record(), entry_text(row, i).c_str(), i));
    }
    // Indexes 0, 1, 2 and 9 were written, so the stored numbers are 1, 2, 3 and 10.
    for (int32_t n : {1, 2, 3, 10}) {
      EXPECT_TRUE(get(key, W(row.prefix + std::to_string(n)))) << n;
    }
    EXPECT_FALSE(get(key, W(row.count_value))) << "writing entries leaves the count";
    EXPECT_EQ(0, count(row, record()));

    ASSERT_EQ(1, row.set_count(record(), 3));
    EXPECT_TRUE(get(key, W(row.count_value))->is_text(W("3")));
    // Lowering the count from 3 to 1 must delete nothing: the entries at 1, 2 and 9 are still read
    // below.
    ASSERT_EQ(1, row.set_count(record(), 1));
    EXPECT_EQ(1, count(row, record()));
    for (int32_t i : {0, 1, 2, 9}) {
      EXPECT_EQ(entry_text(row, i), entry(row, record(), i)) << "beyond the count too";
    }
    // Index 3 falls in the gap between the written indexes 2 and 9, so nothing is stored for it.
    EXPECT_FALSE(entry(row, record(), 3));
  }
}

TEST_F(GroupLists, TheListsAreIndependent) {
  for (const auto& row : kLists) {
    ASSERT_EQ(1, row.set(record(), entry_text(row, 0).c_str(), 0));
  }
  for (size_t k = 0; k < std::size(kLists); k++) {
    // The counts are 5 to 9, a different one for each list. All lists are written before the first
    // is read, so a shared value would have been overwritten by then.
    ASSERT_EQ(1, kLists[k].set_count(record(), int32_t(k) + 5));
  }
  for (size_t k = 0; k < std::size(kLists); k++) {
    SCOPED_TRACE(kLists[k].name);
    EXPECT_EQ(entry_text(kLists[k], 0), entry(kLists[k], record(), 0));
    EXPECT_EQ(int32_t(k) + 5, count(kLists[k], record()));
  }
}

TEST_F(GroupLists, IndexesAtTheEdges) {
  for (const auto& row : kLists) {
    SCOPED_TRACE(row.name);
    const wstring key = group_path(W(row.key));
    // The refusals come before the first valid write, because only then can a missing key prove
    // that they wrote nothing.
    EXPECT_EQ(0, row.set(record(), WSTR("x"), -1));
    EXPECT_EQ(0, row.set(record(), nullptr, 0));
    EXPECT_EQ(0, row.set(nullptr, WSTR("x"), 0));
    EXPECT_EQ(0, row.set_count(record(), -1));
    EXPECT_FALSE(key_exists(key)) << "refusals write nothing";

    ASSERT_EQ(1, row.set(record(), WSTR(""), 0)) << "an empty entry is a value of 0 bytes";
    EXPECT_TRUE(get(key, W(std::string(row.prefix) + "1"))->is_text(W("")));
    EXPECT_FALSE(entry(row, record(), -1)) << "index -1 reads the name no setter writes";
    // Index -1 gives number 0 by the same i + 1 rule. The getter does not refuse negative indexes,
    // so a value planted under that name is found.
    put_exact(key, W(std::string(row.prefix) + "0"), W("zero"));
    EXPECT_EQ(W("zero"), entry(row, record(), -1));

    ASSERT_EQ(1, row.set(record(), WSTR("last"), INT_MAX));
    // The number must be worked out in more than 32 bits: 2147483647 + 1 is 2147483648 and must
    // not wrap to a negative. At the other end INT_MIN gives -2147483647.
    EXPECT_TRUE(get(key, W(std::string(row.prefix) + "2147483648"))->is_text(W("last")));
    EXPECT_EQ(W("last"), entry(row, record(), INT_MAX));
    put_exact(key, W(std::string(row.prefix) + "-2147483647"), W("low"));
    EXPECT_EQ(W("low"), entry(row, record(), INT_MIN));
  }
}

TEST_F(GroupLists, EntryTextsOfAnyLength) {
  const wstring text = varied(2000);
  ASSERT_EQ(1, SetHtmlForbidEmbedFont(record(), text.c_str(), 4));
  std::vector<WCHAR> out(2100);
  DWORD size = 2;
  EXPECT_EQ(0, GetHtmlForbidEmbedFont(record(), out.data(), &size, 4));
  // 2000 characters need 4000 bytes. The failed call with 2 bytes reports the need through size,
  // and a larger figure is accepted too.
  EXPECT_GE(size, 4000u);
  size = DWORD(out.size() * 2);
  ASSERT_EQ(1, GetHtmlForbidEmbedFont(record(), out.data(), &size, 4));
  EXPECT_EQ(text, wstring(out.data(), text.size()));
}

// ---- Redirect printing: the list as a whole --------------------------------------
class RedirectList : public SettingsTest {
 protected:
  // Taken by position: RedirectPrinters must stay at index 4 of kLists, or the helpers here would
  // test another list.
  const ListRow& row = kLists[4];
  wstring key() const { return group_path(W("Redirect Printing Settings")); }
  void three_entries() {
    for (int32_t i = 0; i < 3; i++) {
      ASSERT_EQ(1, SetRedirectPrinter(record(), entry_text(row, i).c_str(), i));
    }
    ASSERT_EQ(1, SetRedirectPrinterCount(record(), 3));
  }
};

TEST_F(RedirectList, SingleRedirectPrinter) {
  three_entries();
  EXPECT_EQ(0, SetSingleRedirectPrinter(record(), WSTR("")));
  EXPECT_EQ(0, SetSingleRedirectPrinter(record(), nullptr));
  EXPECT_EQ(0, SetSingleRedirectPrinter(nullptr, WSTR("P")));
  EXPECT_EQ(3, count(row, record())) << "refusals change nothing";
  EXPECT_EQ(entry_text(row, 0), entry(row, record(), 0));

  ASSERT_EQ(1, SetSingleRedirectPrinter(record(), WSTR("Office laser")));
  EXPECT_TRUE(get(key(), W("Printer count"))->is_text(W("1")));
  EXPECT_TRUE(get(key(), W("Printer 1"))->is_text(W("Office laser")));
  // Only entry 0 and the count were replaced, so the old second and third printers remain stored
  // but lie outside the count of 1.
  EXPECT_EQ(entry_text(row, 1), entry(row, record(), 1)) << "entries beyond the count stay";
  EXPECT_EQ(entry_text(row, 2), entry(row, record(), 2));

  Marked out(32);
  DWORD size = out.bytes();
  ASSERT_EQ(1, GetFirstRedirectPrinter(record(), out.data(), &size));
  EXPECT_EQ(W("Office laser"), wstring(out.data(), 12));
  size = 4;
  EXPECT_EQ(0, GetFirstRedirectPrinter(record(), out.data(), &size));
  // "Office laser" has 12 characters, so at least 24 bytes are asked for after the call with 4
  // fails.
  EXPECT_GE(size, 24u) << "the size protocol of the entry getter";
  size = out.bytes();
  EXPECT_EQ(0, GetFirstRedirectPrinter(nullptr, out.data(), &size));
}

TEST_F(RedirectList, FailedWritesChangeNothing) {
  three_entries();
  // The entry is written first: when it fails, nothing changed; when the
  // count then fails, the count still says three.
  for (long k = 1;; k++) {
    SCOPED_TRACE(k);
    os::seam::arm(k, 0, os::Call::RegSetValueExW);
    int result = SetSingleRedirectPrinter(record(), WSTR("New"));
    bool fired = os::seam::fired();
    os::seam::disarm();
    if (!fired) {
      EXPECT_EQ(1, result);
      break;
    }
    EXPECT_EQ(0, result);
    EXPECT_EQ(3, count(row, record()));
    // Only the first fault comes before the entry is stored. With k = 2 the entry may already read
    // "New", so from then on just the count is checked.
    if (k == 1) {
      EXPECT_EQ(entry_text(row, 0), entry(row, record(), 0));
    }
  }
  EXPECT_EQ(1, count(row, record()));
  EXPECT_EQ(W("New"), entry(row, record(), 0));
}

}  // namespace
}  // namespace prn::test
