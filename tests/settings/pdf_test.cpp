// The PDF group beyond what the walk over every row covers (groups_rows_test):
// the stored password form, and the reading rules of numbers and switches
// against values other tools wrote.
#include "settings/scramble.h"
#include "settings/values.h"

#include "fixture.h"

#include <functional>

namespace prn::test {
namespace {

// Checks how the PDF settings are encoded in the registry and how values in other forms are
// understood. Passwords go in through the setters and are compared both as stored, scrambled unit
// by unit, and as the getters return them in the clear. Numbers and switches are tested the other
// way round: raw values of various types and lengths are planted and then read. The last test
// covers null records and destinations, where a number getter and a text getter behave
// differently.
class PdfSettings : public SettingsTest {
 protected:
  wstring key() const { return group_path(W("Pdf Settings")); }

  // The user password read back in the clear.
  std::optional<wstring> user_password() {
    WCHAR buffer[600] = {};
    // One unit of the zeroed buffer is kept from the getter, so the text stays terminated. The
    // size comes back in bytes, and c_str() drops a terminator if one was counted.
    DWORD size = sizeof buffer - 2;
    if (!GetPdfUserPassword(record(), buffer, &size)) return {};
    return wstring(buffer, size / 2).c_str();
  }
};

TEST_F(PdfSettings, PasswordsAreStoredScrambled) {
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("Secret 1!")), 1);
  auto stored = get(key(), W("Document User Password"));
  ASSERT_TRUE(stored);
  wstring expected;
  // Each unit is scrambled by itself, so the stored text is as long as the clear one.
  for (WCHAR c : W("Secret 1!")) expected.push_back(XorScramble(c));
  EXPECT_TRUE(stored->is_text(expected));
  EXPECT_EQ(user_password(), W("Secret 1!"));
  // The one unit that would scramble to null is refused, not stored cut short.
  wstring cut = W("ab") + wstring(1, static_cast<WCHAR>(prn::settings::kXorScrambleByte)) + W("cd");
  // A value XORed with itself is 0, so this unit would end the stored text after "ab" and lose the
  // rest of the password.
  EXPECT_EQ(SetPdfUserPassword(record(), cut.c_str()), 0);
  EXPECT_EQ(user_password(), W("Secret 1!"));
  // Empty: an empty value, nothing to unscramble.
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("")), 1);
  // The marks show how far the getter writes: for an empty password at most the first unit may
  // change, whether or not a stored terminator was read.
  WCHAR buffer[4] = {'#', '#', '#', '#'};
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetPdfUserPassword(record(), buffer, &size), 1);
  EXPECT_TRUE(size == 0 || size == 2);
  EXPECT_EQ(buffer[1], '#');
  // A size query gets the scrambled length without unscrambling anything.
  ASSERT_EQ(SetPdfUserPassword(record(), WSTR("abc")), 1);
  size = 0;
  EXPECT_EQ(GetPdfUserPassword(record(), nullptr, &size), 0);
  // Three units are 6 bytes, or 8 when the stored terminator is counted; either is accepted.
  EXPECT_TRUE(size == 6 || size == 8);
}

TEST_F(PdfSettings, PasswordStoredByOthersEndsAtItsFirstNull) {
  // A value that holds a scrambled null, as an older writer could leave it.
  wstring stored = {XorScramble('o'), XorScramble('k'), XorScramble(0), XorScramble('x')};
  // A scrambled null is not itself a null, so the stored text runs on to its fourth unit and the
  // null appears only while unscrambling.
  put_exact(key(), W("Document Owner Password"), stored);
  WCHAR buffer[8] = {};
  DWORD size = sizeof buffer;
  EXPECT_EQ(GetPdfOwnerPassword(record(), buffer, &size), 1);
  EXPECT_EQ(wstring(buffer), W("ok"));
  // The raw units are read into the buffer and unscrambled in place up to the null at index 2, so
  // index 3 still holds its stored form.
  EXPECT_EQ(buffer[3], XorScramble('x')) << "nothing after the null is unscrambled";
}

TEST_F(PdfSettings, NumbersAndSwitchesReadAsTheirWritersMeantThem) {
  struct Case {
    const char* what;
    std::function<void(const wstring& path, const wstring& value)> store;
    // Text without digits reads as 0, but a value too long to read gives the default. So
    // "123456789" yields 85 although the number fits in 32 bits, while 8 characters with a
    // terminator are still read.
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
    // No row expects -1, so a getter that reports success without storing a number is caught.
    int32_t v = -1;
    EXPECT_EQ(GetPdfJpegQuality(record(), &v), 1);
    EXPECT_EQ(v, c.number);
  }
  // Wrong letter case in the key's name, as a hand-made key may have it.
  delete_tree(key());
  // The properly spelled key has to be deleted first: registry key names ignore case, so this
  // write would otherwise land in the existing key and its spelling would go untested.
  put_exact(printer_path() + W("\\PDF SETTINGS"), W("jpeg quality"), W("33"));
  int32_t v = 0;
  EXPECT_EQ(GetPdfJpegQuality(record(), &v), 1);
  EXPECT_EQ(v, 33);
}

TEST_F(PdfSettings, SwitchReadingRules) {
  // A row made up for this test, so the switch functions can be called directly. Its pattern and
  // value name must match path and "s" below, where the values are planted.
  const prn::settings::values::Row row = {WSTR("%s\\Switches"), WSTR("s"), 0, 0, 0, 0};
  wstring path = group_path(W("Switches"));
  struct Case {
    std::function<void()> store;
    // On means the whole word Yes in any letter case, or a REG_DWORD of exactly 1. Other non-zero
    // numbers are off, and so is a missing key, which the last row leaves behind by deleting the
    // tree.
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
  // The writer is as strict as the reader: only 1 is stored as Yes, while 2 and -1 become No. The
  // first write also has to create the key again, since the last case above deleted it.
  for (int32_t on : {1, 0, 2, -1}) {
    ASSERT_EQ(prn::settings::values::set_switch(record(), row, on), 1);
    EXPECT_TRUE(get(path, W("s"))->is_text(on == 1 ? W("Yes") : W("No")));
  }
}

TEST_F(PdfSettings, NullDestinationsAndRecords) {
  EXPECT_EQ(GetPdfJpegQuality(record(), nullptr), 0) << "nothing to store the number in";
  int32_t v = 0;
  // A number getter still succeeds without a record and hands out the default, 85, whereas the
  // setters and the title getter below return 0.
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
