// The PDF group, walked row by row through the operation table, and the
// reading rules of numbers and switches against values other tools wrote.
#include "settings/scramble.h"
#include "settings/values.h"

#include "fixture.h"

#include <cstring>
#include <functional>
#include <iterator>

namespace prn::test {
namespace {

using prn::settings::kSettingOperationCount;
using prn::settings::kSettingOperations;
using prn::settings::SettingKind;
using prn::settings::SettingOperation;

// The rows as the groups' files give them, for the bounds the walk tests,
// each with its getter to find its row of the operation table by.
struct Bounds {
  SettingKind kind;
  prn::settings::SettingGetter get;
  int32_t fallback, lo, hi;
  uint32_t max_length;
};
constexpr Bounds kBounds[] = {
#define PRN_TEXT(group, name, value, max_length) {SettingKind::text, {.text = &Get##group##name}, 0, 0, 0, max_length},
#define PRN_PASSWORD(group, name, value, max_length) \
  {SettingKind::password, {.password = &Get##group##name}, 0, 0, 0, max_length},
#define PRN_NUMBER(group, name, value, fallback, lo, hi) \
  {SettingKind::number, {.number = &Get##group##name}, fallback, lo, hi, 0},
#define PRN_SWITCH(group, name, value) {SettingKind::switch_, {.switch_ = &Get##group##name}, 0, 0, 1, 0},
#define PRN_DWORD(group, name, value) {SettingKind::dword, {.dword = &Get##group##name}, 0, 0, 0, 0},
#include "settings/values.def"
};

bool is_row(const Bounds& b, const SettingOperation& op) {
  if (b.kind != op.kind) return false;
  switch (b.kind) {
    case SettingKind::text: return b.get.text == op.get.text;
    case SettingKind::password: return b.get.password == op.get.password;
    case SettingKind::number: return b.get.number == op.get.number;
    case SettingKind::switch_: return b.get.switch_ == op.get.switch_;
    case SettingKind::dword: return b.get.dword == op.get.dword;
    default: return false;
  }
}

// Every row of the groups of values.def, in the operation table.
std::vector<const SettingOperation*> value_rows() {
  std::vector<const SettingOperation*> rows;
  for (uint32_t i = 0; i < kSettingOperationCount; i++)
    for (auto& b : kBounds)
      if (is_row(b, kSettingOperations[i])) rows.push_back(&kSettingOperations[i]);
  return rows;
}

std::vector<const SettingOperation*> pdf_rows() {
  std::vector<const SettingOperation*> rows;
  for (uint32_t i = 0; i < kSettingOperationCount; i++)
    if (std::strcmp(kSettingOperations[i].group, "Pdf") == 0) rows.push_back(&kSettingOperations[i]);
  return rows;
}

const Bounds& bounds_of(const SettingOperation& op) {
  for (auto& b : kBounds)
    if (is_row(b, op)) return b;
  ADD_FAILURE() << op.name;
  return kBounds[0];
}

class PdfSettings : public SettingsTest {
 protected:
  wstring key() const { return group_path(W("Pdf Settings")); }

  // The setting read back as text (plain for passwords) or number.
  std::optional<wstring> text_of(const SettingOperation& op) {
    WCHAR buffer[600] = {};
    DWORD size = sizeof buffer - 2;
    if (!op.get.text(record(), buffer, &size)) return {};
    return wstring(buffer, size / 2).c_str();
  }
  int32_t number_of(const SettingOperation& op) {
    int32_t v = -12345;
    EXPECT_EQ(op.get.number(record(), &v), 1);
    return v;
  }
};

TEST_F(PdfSettings, TheGroupIsComplete) {
  EXPECT_EQ(pdf_rows().size(), 17u);
  for (auto* op : pdf_rows()) EXPECT_TRUE(op->kind == SettingKind::text || op->kind == SettingKind::password ||
                                          op->kind == SettingKind::number)
      << op->name;
}

TEST_F(PdfSettings, WithoutAKeyNumbersAnswerTheirDefaultsAndTextsFail) {
  // The defaults as the driver components have always read them.
  const std::pair<const char*, int32_t> defaults[] = {
      {"StreamCompression", 105}, {"MonoImageCompression", 307}, {"ColorImageCompression", 207},
      {"JpegQuality", 85},        {"Encryption", 0},            {"SecurityFlag", 0},
      {"EmbedAllFonts", 1},       {"CreateSubset", 1},          {"EmbedLicensedFonts", 0},
      {"EmbedAdobeFonts", 0},     {"EmbedWindowsFonts", 0},
  };
  for (auto [name, value] : defaults) {
    SCOPED_TRACE(name);
    const SettingOperation* op = nullptr;
    for (auto* row : pdf_rows())
      if (std::strcmp(row->name, name) == 0) op = row;
    ASSERT_TRUE(op);
    EXPECT_EQ(number_of(*op), value);
  }
  for (auto* op : pdf_rows()) {
    SCOPED_TRACE(op->name);
    if (op->kind == SettingKind::number) continue;
    WCHAR buffer[8];
    DWORD size = sizeof buffer;
    EXPECT_EQ(op->get.text(record(), buffer, &size), 0);
    EXPECT_EQ(size, sizeof buffer);
  }
  EXPECT_FALSE(key_exists(printer_path())) << "getters create nothing";
}

// Every group of values.def, whoever added it: missing, bounds, round trip.
TEST_F(PdfSettings, EverySettingOfEveryGroupRoundTripsAtItsBounds) {
  auto rows = value_rows();
  EXPECT_EQ(rows.size(), std::size(kBounds)) << "every row is in the operation table";
  for (auto* op : rows) {
    SCOPED_TRACE(testing::Message() << op->group << "." << op->name);
    const Bounds& b = bounds_of(*op);
    switch (op->kind) {
      case SettingKind::number:
        EXPECT_EQ(number_of(*op), b.fallback) << "missing";
        ASSERT_EQ(op->set.number(record(), b.lo), 1);
        EXPECT_EQ(number_of(*op), b.lo);
        ASSERT_EQ(op->set.number(record(), b.hi), 1);
        EXPECT_EQ(number_of(*op), b.hi);
        if (b.hi < INT32_MAX) {
          EXPECT_EQ(op->set.number(record(), b.hi + 1), 0);
        }
        if (b.lo > INT32_MIN) {
          EXPECT_EQ(op->set.number(record(), b.lo - 1), 0);
        }
        EXPECT_EQ(number_of(*op), b.hi) << "a refused value leaves the stored one";
        break;
      case SettingKind::switch_:
        EXPECT_EQ(op->get.switch_(record()), 0) << "missing";
        ASSERT_EQ(op->set.switch_(record(), 1), 1);
        EXPECT_EQ(op->get.switch_(record()), 1);
        ASSERT_EQ(op->set.switch_(record(), 2), 1);
        EXPECT_EQ(op->get.switch_(record()), 0);
        break;
      case SettingKind::dword: {
        DWORD v = 77;
        EXPECT_EQ(op->get.dword(record(), &v), 0) << "missing";
        EXPECT_EQ(v, 77u);
        ASSERT_EQ(op->set.dword(record(), 0xFFFFFFFFu), 1);
        EXPECT_EQ(op->get.dword(record(), &v), 1);
        EXPECT_EQ(v, 0xFFFFFFFFu);
        break;
      }
      case SettingKind::text:
      case SettingKind::password: {
        EXPECT_FALSE(text_of(*op)) << "missing";
        bool bounded = b.max_length != PRN_UNBOUNDED;
        wstring longest(bounded ? b.max_length : 280, 'k');
        for (size_t i = 0; i < longest.size(); i++) longest[i] = static_cast<WCHAR>('a' + i % 26);
        ASSERT_EQ(op->set.text(record(), longest.c_str()), 1);
        EXPECT_EQ(text_of(*op), longest);
        if (bounded) {
          EXPECT_EQ(op->set.text(record(), (longest + W("z")).c_str()), 0);
        }
        EXPECT_EQ(op->set.text(record(), nullptr), 0);
        EXPECT_EQ(text_of(*op), longest);
        ASSERT_EQ(op->set.text(record(), WSTR("")), 1);
        EXPECT_EQ(text_of(*op), W(""));
        break;
      }
      default:
        ADD_FAILURE() << "a kind this walk does not know yet";
    }
  }
}

TEST_F(PdfSettings, LimitsAsTheDriverComponentsKnowThem) {
  const wstring k515(515, 'k'), t255(255, 't'), p63(63, 'p');
  EXPECT_EQ(SetPdfDocumentKeywords(record(), k515.c_str()), 1);
  EXPECT_EQ(SetPdfDocumentKeywords(record(), (k515 + W("k")).c_str()), 0);
  EXPECT_EQ(SetPdfDocumentTitle(record(), t255.c_str()), 1);
  EXPECT_EQ(SetPdfDocumentAuthor(record(), (t255 + W("t")).c_str()), 0);
  EXPECT_EQ(SetPdfOwnerPassword(record(), p63.c_str()), 1);
  EXPECT_EQ(SetPdfOwnerPassword(record(), (p63 + W("p")).c_str()), 0);
  EXPECT_EQ(SetPdfColorImageCompression(record(), 207), 1);
  EXPECT_EQ(SetPdfColorImageCompression(record(), 208), 0);
  EXPECT_EQ(SetPdfStreamCompression(record(), 106), 1);
  EXPECT_EQ(SetPdfStreamCompression(record(), 107), 0);
  EXPECT_EQ(SetPdfMonoImageCompression(record(), 308), 1);
  EXPECT_EQ(SetPdfMonoImageCompression(record(), -1), 0);
  EXPECT_EQ(SetPdfJpegQuality(record(), 0), 0);
  EXPECT_EQ(SetPdfJpegQuality(record(), 101), 0);
  EXPECT_EQ(SetPdfEncryption(record(), 2), 0);
  // Numbers without a range: whatever fits the 7-unit text, refused beyond.
  EXPECT_EQ(SetPdfSecurityFlag(record(), -1), 1);
  EXPECT_TRUE(get(key(), W("Document Security Flag"))->is_text(W("-1")));
  int32_t v = 0;
  EXPECT_EQ(GetPdfSecurityFlag(record(), &v), 1);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(SetPdfSecurityFlag(record(), -999999), 1);
  EXPECT_EQ(SetPdfSecurityFlag(record(), 9999999), 1);
  EXPECT_EQ(SetPdfSecurityFlag(record(), 10000000), 0);
  EXPECT_EQ(SetPdfEmbedAllFonts(record(), -1000000), 0);
  EXPECT_EQ(SetPdfEmbedAllFonts(record(), INT32_MIN), 0);
  EXPECT_EQ(GetPdfSecurityFlag(record(), &v), 1);
  EXPECT_EQ(v, 9999999);
}

TEST_F(PdfSettings, PasswordsAreStoredScrambled) {
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("Secret 1!")), 1);
  auto stored = get(key(), W("Document User Password"));
  ASSERT_TRUE(stored);
  wstring expected;
  for (WCHAR c : W("Secret 1!")) expected.push_back(XorScramble(c));
  EXPECT_TRUE(stored->is_text(expected));
  EXPECT_EQ(text_of(*pdf_rows()[4]), W("Secret 1!"));
  // The one unit that would scramble to null is refused, not stored cut short.
  wstring cut = W("ab") + wstring(1, static_cast<WCHAR>(prn::settings::kXorScrambleByte)) + W("cd");
  EXPECT_EQ(SetPdfUserPassword(record(), cut.c_str()), 0);
  EXPECT_EQ(text_of(*pdf_rows()[4]), W("Secret 1!"));
  // Empty: an empty value, nothing to unscramble.
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("")), 1);
  WCHAR buffer[4] = {'#', '#', '#', '#'};
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetPdfUserPassword(record(), buffer, &size), 1);
  EXPECT_TRUE(size == 0 || size == 2);
  EXPECT_EQ(buffer[1], '#');
  // A size query gets the scrambled length without unscrambling anything.
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("abc")), 1);
  size = 0;
  EXPECT_EQ(GetPdfUserPassword(record(), nullptr, &size), 0);
  EXPECT_TRUE(size == 6 || size == 8);
}

TEST_F(PdfSettings, PasswordStoredByOthersEndsAtItsFirstNull) {
  // A value that holds a scrambled null, as an older writer could leave it.
  wstring stored = {XorScramble('o'), XorScramble('k'), XorScramble(0), XorScramble('x')};
  put_exact(key(), W("Document Owner Password"), stored);
  WCHAR buffer[8] = {};
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetPdfOwnerPassword(record(), buffer, &size), 1);
  EXPECT_EQ(wstring(buffer), W("ok"));
  EXPECT_EQ(buffer[3], XorScramble('x')) << "nothing after the null is unscrambled";
}

TEST_F(PdfSettings, NumbersAndSwitchesReadAsTheirWritersMeantThem) {
  struct Case {
    const char* what;
    std::function<void(const wstring& path, const wstring& value)> store;
    int32_t number;  // as GetPdfJpegQuality reads it (default 85)
  } cases[] = {
      {"digits then other text", [](auto& p, auto& v) { put_exact(p, v, W("12abc")); }, 12},
      {"no digits", [](auto& p, auto& v) { put_exact(p, v, W("abc")); }, 0},
      {"empty", [](auto& p, auto& v) { put_exact(p, v, W("")); }, 0},
      {"blank and sign", [](auto& p, auto& v) { put_exact(p, v, W(" -7")); }, -7},
      {"plus sign", [](auto& p, auto& v) { put_exact(p, v, W("+42")); }, 42},
      {"8 characters", [](auto& p, auto& v) { put_exact(p, v, W("12345678")); }, 12345678},
      {"8 characters and a terminator", [](auto& p, auto& v) { put_terminated(p, v, W("12345678")); }, 12345678},
      {"9 characters", [](auto& p, auto& v) { put_exact(p, v, W("123456789")); }, 85},
      {"with a terminator", [](auto& p, auto& v) { put_terminated(p, v, W("50")); }, 50},
      {"a REG_DWORD", [](auto& p, auto& v) { put_dword(p, v, 60); }, 60},
      {"a 2-byte binary value", [](auto& p, auto& v) { put(p, v, REG_BINARY, u"7", 2); }, 7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.store(key(), W("JPEG Quality"));
    int32_t v = -1;
    EXPECT_EQ(GetPdfJpegQuality(record(), &v), 1);
    EXPECT_EQ(v, c.number);
  }
  // Wrong letter case in the key's name, as a hand-made key may have it.
  delete_tree(key());
  put_exact(printer_path() + W("\\PDF SETTINGS"), W("jpeg quality"), W("33"));
  int32_t v = 0;
  EXPECT_EQ(GetPdfJpegQuality(record(), &v), 1);
  EXPECT_EQ(v, 33);
}

TEST_F(PdfSettings, SwitchReadingRules) {
  const prn::settings::values::Row row = {WSTR("%s\\Switches"), WSTR("s"), 0, 0, 0, 0};
  wstring path = group_path(W("Switches"));
  struct Case {
    std::function<void()> store;
    int on;
  } cases[] = {
      {[&] { put_exact(path, W("s"), W("Yes")); }, 1},
      {[&] { put_exact(path, W("s"), W("yes")); }, 1},
      {[&] { put_exact(path, W("s"), W("YES")); }, 1},
      {[&] { put_terminated(path, W("s"), W("yEs")); }, 1},
      {[&] { put_exact(path, W("s"), W("y")); }, 0},
      {[&] { put_exact(path, W("s"), W("1")); }, 0},
      {[&] { put_exact(path, W("s"), W("true")); }, 0},
      {[&] { put_exact(path, W("s"), W("yess")); }, 0},
      {[&] { put_exact(path, W("s"), W("No")); }, 0},
      {[&] { put_dword(path, W("s"), 1); }, 1},
      {[&] { put_dword(path, W("s"), 2); }, 0},
      {[&] { delete_tree(path); }, 0},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(i++);
    c.store();
    EXPECT_EQ(prn::settings::values::get_switch(record(), row), c.on);
  }
  for (int32_t on : {1, 0, 2, -1}) {
    ASSERT_EQ(prn::settings::values::set_switch(record(), row, on), 1);
    EXPECT_TRUE(get(path, W("s"))->is_text(on == 1 ? W("Yes") : W("No")));
  }
}

TEST_F(PdfSettings, NullDestinationsAndRecords) {
  EXPECT_EQ(GetPdfJpegQuality(record(), nullptr), 0) << "nothing to store the number in";
  int32_t v = 0;
  EXPECT_EQ(GetPdfJpegQuality(nullptr, &v), 1);
  EXPECT_EQ(v, 85);
  EXPECT_EQ(SetPdfJpegQuality(nullptr, 50), 0);
  EXPECT_EQ(SetPdfDocumentTitle(nullptr, WSTR("t")), 0);
  WCHAR buffer[8];
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetPdfDocumentTitle(nullptr, buffer, &size), 0);
  EXPECT_EQ(GetPdfDocumentTitle(record(), buffer, nullptr), 0);
  EXPECT_EQ(GetPdfUserPassword(record(), buffer, nullptr), 0);
}

}  // namespace
}  // namespace prn::test
