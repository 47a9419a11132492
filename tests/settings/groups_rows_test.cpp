// Every row of the plain groups (values.def), whoever added it: the rows
// agree with the published format (docs/registry.md), and each behaves as its
// kind and bounds promise, walked through the operation table the tool uses.
#include "groups_support.h"
#include "registry_doc.h"
#include "settings/group_values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace prn::test {
namespace {

// The rows as the group files give them.
struct TableRow {
  const char* group;
  const char* name;
  const WCHAR* pattern;
  const WCHAR* value;
  SettingKind kind;
  // Only number rows carry real values here; the row macros of the other kinds pass 0 for all
  // three, so the comparison with the published rows expects 0 there too.
  int32_t fallback, lo, hi;
  // Counted in code units. Kinds without a text bound hold 0 and a text row may hold
  // PRN_UNBOUNDED; texts() treats both as having no limit to test.
  uint32_t max_length;
};
// values.def is read twice. This pass only turns each group into a constant holding its pattern,
// and it has to come first because the rows of the second pass name that constant by token
// pasting.
#define PRN_GROUP(group, pattern) constexpr WCHAR group##_pattern_[] = WSTR(pattern);
#include "settings/values.def"
// The initializers follow the order of TableRow's fields, so a field added or moved there has to
// be added or moved here as well.
#define PRN_ROW_(group, name, value, kind, fallback, lo, hi, max_length) \
  {settings::group_name(#group), #name, group##_pattern_, WSTR(value), SettingKind::kind, fallback, lo, hi, max_length},
constexpr TableRow kRows[] = {
#define PRN_TEXT(group, name, value, max_length) PRN_ROW_(group, name, value, text, 0, 0, 0, max_length)
#define PRN_PASSWORD(group, name, value, max_length) PRN_ROW_(group, name, value, password, 0, 0, 0, max_length)
#define PRN_NUMBER(group, name, value, fallback, lo, hi) PRN_ROW_(group, name, value, number, fallback, lo, hi, 0)
#define PRN_SWITCH(group, name, value) PRN_ROW_(group, name, value, switch_, 0, 0, 0, 0)
#define PRN_DWORD(group, name, value) PRN_ROW_(group, name, value, dword, 0, 0, 0, 0)
#define PRN_ENTRY(group, name, prefix) PRN_ROW_(group, name, prefix, entry, 0, 0, 0, 0)
#define PRN_PROGRAM(group, name, value) PRN_ROW_(group, name, value, program, 0, 0, 0, 0)
#define PRN_HEX_PASSWORD(group, name, value) \
  PRN_ROW_(group, name, value, hex_password, 0, 0, 0, settings::values::kHexPasswordMax)
#include "settings/values.def"
};
#undef PRN_ROW_

// Group and name must both match, by their characters and not their addresses. A miss gives null,
// which callers assert on before they use the result.
const SettingOperation* operation_of(const char* group, const char* name) {
  for (uint32_t i = 0; i < kSettingOperationCount; i++)
    if (!std::strcmp(kSettingOperations[i].group, group) && !std::strcmp(kSettingOperations[i].name, name))
      return &kSettingOperations[i];
  return nullptr;
}

// One value of the plain groups as the published format gives it.
struct DocumentedRow {
  std::string key;    // below the printer's key
  std::string value;  // for list entries the prefix of "<prefix><n>"
  SettingKind kind;
  int32_t fallback = 0, lo = 0, hi = 0;
  uint32_t max_length = 0;  // texts and passwords: code units; 0 for any length
};

std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  // Starts behind the leading bar, and whatever follows the last bar is dropped: "| a | b |" gives
  // the two cells "a" and "b". A bar inside a cell would split it.
  size_t at = 1;
  for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
    std::string c = line.substr(at, bar - at);
    // For a blank cell the search finds nothing and the whole string is erased; the next line then
    // erases from position 0 of an empty string, which is harmless.
    c.erase(0, c.find_first_not_of(' '));
    c.erase(c.find_last_not_of(' ') + 1);
    cells.push_back(c);
  }
  return cells;
}

std::string between_backticks(const std::string& text) {
  // Takes the first pair only, so "`Font 1`, `Font 2`" gives "Font 1". With no backtick at all,
  // open + 1 wraps to 0, the second search fails too, and the result is empty.
  size_t open = text.find('`'), close = text.find('`', open + 1);
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The rows of every "Value | Encoding | Default when missing | Setter accepts"
// table, each with the key its section names ("Key: `<printer>\...`", or the
// keys of the table of font lists).
std::vector<DocumentedRow> documented_rows(const std::string& doc) {
  // The opening backtick is part of this prefix but not of what between_backticks returns, hence
  // the size() - 1 below: "`<printer>\Pdf Settings`" loses 10 characters and leaves "Pdf
  // Settings".
  const std::string kPrinter = "`<printer>\\";
  std::vector<DocumentedRow> rows;
  std::vector<std::string> keys;
  bool in_values = false, in_keys = false;
  size_t at = 0;
  while (at < doc.size()) {
    size_t end = doc.find('\n', at);
    // A last line without a line break still counts; at then moves past the end and stops the
    // loop.
    if (end == std::string::npos) end = doc.size();
    const std::string line = doc.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      // A blank line ends a table but keeps the keys, so a value table still gets the key named in
      // a paragraph above it.
      in_values = in_keys = false;
    } else if (line.rfind("Key: " + kPrinter, 0) == 0) {
      keys = {between_backticks(line).substr(kPrinter.size() - 1)};
    } else if (line[0] == '|') {
      std::vector<std::string> c = cells_of(line);
      if (c.size() == 4 && c[0] == "Value" && c[1] == "Encoding") {
        in_values = true;
      } else if (c.size() == 2 && c[1].rfind(kPrinter, 0) == 0) {
        // The first key row of a table replaces the keys of the section before; the rows after it
        // add to them, until a blank line ends the table.
        if (!in_keys) keys.clear();
        in_keys = true;
        keys.push_back(between_backticks(c[1]).substr(kPrinter.size() - 1));
      } else if (in_values && c.size() == 4 && c[0][0] == '`') {
        DocumentedRow r{"", between_backticks(c[0]), SettingKind::text};
        // A list entry is recognised by its second quoted name. Dropping one character from the
        // first leaves the prefix only while its number has a single digit.
        const bool list = c[0].find("`, `") != std::string::npos;
        if (list) r.value.pop_back();  // "Font 1" gives the prefix "Font "
        // "0 to 255 characters", "0 or 1", "-999999 to 9999999"; "any length" has no bounds.
        long lo = 0, hi = 0;
        // Room for the two characters that %2s may store and their null. "0 to 255 characters"
        // converts all three items and gives hi = 255; "any length" converts none, so the row
        // counts as unbounded.
        char word[3] = {};
        const bool bounded = std::sscanf(c[3].c_str(), "%ld %2s %ld", &lo, word, &hi) == 3;
        const std::string& how = c[1];
        if (how == "number") {
          r.kind = SettingKind::number;
          r.fallback = int32_t(std::strtol(c[2].c_str(), nullptr, 10));
          r.lo = int32_t(lo);
          r.hi = int32_t(hi);
        } else if (how == "switch") {
          r.kind = SettingKind::switch_;
        } else {
          // The order decides: a list is an entry whatever its encoding says, and the two password
          // forms are settled before "any length" can make a row a program. An encoding not named
          // here ends up as text.
          r.kind = list                        ? SettingKind::entry
                   : how == "XorScramble form" ? SettingKind::password
                   : how == "hex form"         ? SettingKind::hex_password
                   : c[3] == "any length"      ? SettingKind::program
                                               : SettingKind::text;
          if (bounded) r.max_length = uint32_t(hi);
        }
        // One published line stands for a value under every key in force, so a table that follows
        // three keys yields three rows for each of its lines.
        for (const std::string& key : keys) {
          r.key = key;
          rows.push_back(r);
        }
      }
    }
  }
  return rows;
}

TEST(DocumentedRows, TheTablesHoldExactlyThePublishedValues) {
  const std::vector<DocumentedRow> documented = documented_rows(kRegistryDoc);
  // Marks the rows already matched. With no row matched twice and each published value matched
  // once, equal counts at the end prove that no row is left unpublished.
  std::vector<bool> seen(std::size(kRows));
  for (const DocumentedRow& d : documented) {
    SCOPED_TRACE(testing::Message() << d.key << " " << d.value);
    size_t i = 0;
    while (i < std::size(kRows) &&
           (wstring(kRows[i].pattern) != W("%s\\") + W(d.key) || wstring(kRows[i].value) != W(d.value)))
      i++;
    // Has to be fatal: when nothing matched, i is one past the end and the lines below would index
    // out of bounds.
    ASSERT_LT(i, std::size(kRows)) << "published, but no row gives it";
    EXPECT_FALSE(seen[i]) << "published twice";
    seen[i] = true;
    const TableRow& row = kRows[i];
    EXPECT_EQ(row.kind, d.kind);
    EXPECT_EQ(row.fallback, d.fallback);
    EXPECT_EQ(row.lo, d.lo);
    EXPECT_EQ(row.hi, d.hi);
    // The document side writes "no limit" as 0, so PRN_UNBOUNDED is brought to the same form
    // before comparing.
    EXPECT_EQ(row.max_length == PRN_UNBOUNDED ? 0u : row.max_length, d.max_length);
  }
  EXPECT_EQ(documented.size(), std::size(kRows)) << "a row that is not published";
}

TEST(DocumentedRows, EveryRowIsInTheOperationTable) {
  for (const TableRow& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.group << " " << row.name);
    const SettingOperation* op = operation_of(row.group, row.name);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->kind, row.kind);
    EXPECT_EQ(wstring(op->pattern), wstring(row.pattern));
    // A row holds just the prefix of a list entry while the operation table holds a format for the
    // numbered name: "Font " there becomes "Font %d".
    EXPECT_EQ(wstring(op->value_name), wstring(row.value) + (row.kind == SettingKind::entry ? W("%d") : W("")));
  }
}

class EveryRow : public SettingsTest {
 protected:
  wstring key_of(const TableRow& row) const {
    wstring p(row.pattern);
    // Every pattern must contain %s; without it find gives npos and replace throws. "%s\Pdf
    // Settings" becomes the printer's name, a backslash and "Pdf Settings", below the root key.
    p.replace(p.find(W("%s")), 2, printer());
    return root() + W("\\") + p;
  }
  // The setting read back as text (plain for passwords).
  std::optional<wstring> text_of(const SettingOperation& op) {
    WCHAR buffer[600] = {};
    DWORD size = sizeof buffer - 2;
    if (!op.get.text(record(), buffer, &size)) return {};
    return wstring(buffer, size / 2).c_str();
  }
  int32_t number_of(const SettingOperation& op) {
    // A marker, so that a getter which says 1 without writing anything shows up as a wrong number.
    int32_t v = -12345;
    EXPECT_EQ(op.get.number(record(), &v), 1);
    return v;
  }
  void numbers(const TableRow& row, const SettingOperation& op);
  void switches(const TableRow& row, const SettingOperation& op);
  void texts(const TableRow& row, const SettingOperation& op);
};

void EveryRow::numbers(const TableRow& row, const SettingOperation& op) {
  const wstring key = key_of(row), value = row.value;
  int32_t out = 12345;
  EXPECT_EQ(0, op.get.number(record(), nullptr)) << "a null destination is refused";
  // A null record is no failure for a number getter: it says 1 and gives the fallback, as for a
  // missing value. The setter below refuses a null record.
  EXPECT_EQ(1, op.get.number(nullptr, &out));
  EXPECT_EQ(row.fallback, out);
  EXPECT_EQ(row.fallback, number_of(op)) << "missing";

  // row.hi must stay last, because the refusal checks below expect it to be the stored value.
  // Candidates outside the range are skipped: for 0 to 100 the values written are 0, 0, 7 and 100.
  for (int32_t v : {row.lo, -1, 0, 7, row.hi}) {
    if (v < row.lo || v > row.hi) continue;
    ASSERT_EQ(1, op.set.number(record(), v)) << v;
    EXPECT_TRUE(get(key, value)->is_text(W(std::to_string(v))));
    EXPECT_EQ(v, number_of(op));
  }
  // Computed in 64 bits so that a bound at the edge of int32_t does not overflow. For 0 to 100
  // this tries -1, 101 and both int32_t extremes; a neighbour that does not fit the setter's
  // parameter is skipped.
  for (int64_t v : {int64_t(row.lo) - 1, int64_t(row.hi) + 1, int64_t(INT32_MIN), int64_t(INT32_MAX)}) {
    if (v >= row.lo && v <= row.hi) continue;
    if (v < INT32_MIN || v > INT32_MAX) continue;
    EXPECT_EQ(0, op.set.number(record(), int32_t(v))) << v;
    EXPECT_TRUE(get(key, value)->is_text(W(std::to_string(row.hi)))) << "a refused value leaves the stored one";
  }
  EXPECT_EQ(0, op.set.number(nullptr, 1));

  // Written by another tool.
  const struct {
    const char* stored;
    bool terminated;
    int32_t reads;
  } foreign[] = {{"12abc", false, 12}, {"abc", false, 0}, {"", false, 0}, {" -7", false, -7},
                 {"12345678", false, 12345678}, {"12345678", true, 12345678}, {"123456789", false, row.fallback}};
  // Stored directly, past the setter's range check, and the getter applies no range either: " -7"
  // reads as -7 even where lo is 0. Eight digits are read with or without a terminator, nine give
  // the fallback.
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.stored);
    if (f.terminated) put_terminated(key, value, W(f.stored));
    else put_exact(key, value, W(f.stored));
    EXPECT_EQ(f.reads, number_of(op));
  }
}

void EveryRow::switches(const TableRow& row, const SettingOperation& op) {
  const wstring key = key_of(row), value = row.value;
  EXPECT_EQ(0, op.get.switch_(record())) << "missing";
  EXPECT_EQ(0, op.get.switch_(nullptr));
  EXPECT_EQ(0, op.set.switch_(nullptr, 1));
  const struct {
    int32_t on;
    const char* stored;
  } writes[] = {{1, "Yes"}, {2, "No"}, {1, "Yes"}, {-1, "No"}, {1, "Yes"}, {0, "No"}};
  // Only exactly 1 means on; 2 and -1 are stored as "No". Each "No" follows a "Yes", so a setter
  // that ignored such a value would leave "Yes" behind and fail.
  for (const auto& w : writes) {
    ASSERT_EQ(1, op.set.switch_(record(), w.on));
    EXPECT_TRUE(get(key, value)->is_text(W(w.stored)));
    EXPECT_EQ(w.on == 1, op.get.switch_(record())) << w.on;
  }
  const struct {
    const char* stored;
    bool terminated;
    int on;
  } foreign[] = {{"yEs", false, 1}, {"YES", true, 1}, {"yes ", false, 0}, {"1", false, 0},
                 {"true", false, 0}, {"y", false, 0}, {"yesyesyes", false, 0}};
  // Reading ignores case but wants the whole word: "yEs" is on, while "yes " with its space, "y"
  // and "yesyesyes" are off.
  for (const auto& f : foreign) {
    if (f.terminated) put_terminated(key, value, W(f.stored));
    else put_exact(key, value, W(f.stored));
    EXPECT_EQ(f.on, op.get.switch_(record())) << f.stored;
  }
}

// Texts, passwords and programs (unbounded, and no size query with a null
// buffer). Passwords are stored scrambled, so only their reading is checked
// here; pdf_test checks the stored form.
void EveryRow::texts(const TableRow& row, const SettingOperation& op) {
  const wstring key = key_of(row), value = row.value;
  const bool bounded = row.max_length != 0 && row.max_length != PRN_UNBOUNDED;
  // Must exceed the longest text written below, which is 1000 units for unbounded rows, so that a
  // unit past the text is left to check for its mark.
  Marked out(1100);
  DWORD size = out.bytes();
  EXPECT_EQ(0, op.get.text(record(), out.data(), &size)) << "missing";
  EXPECT_EQ(out.bytes(), size);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(0, op.set.text(record(), nullptr));
  EXPECT_EQ(0, op.set.text(nullptr, WSTR("x")));

  const wstring longest = varied(bounded ? row.max_length : 1000);
  ASSERT_EQ(1, op.set.text(record(), longest.c_str()));
  if (row.kind != SettingKind::password) {
    EXPECT_TRUE(get(key, value)->is_text(longest));
  }
  if (bounded) {
    // One unit over the limit is refused whole, not cut: with a limit of 255, 255 units are stored
    // and 256 are not.
    EXPECT_EQ(0, op.set.text(record(), varied(row.max_length + 1, 'A').c_str()));
  }
  EXPECT_EQ(0, op.set.text(record(), nullptr));
  // Taken from the registry and not computed, because the size getters report is the stored byte
  // count, which may or may not include a terminating null.
  const DWORD stored = DWORD(get(key, value)->bytes.size());
  size = out.bytes();
  ASSERT_EQ(1, op.get.text(record(), out.data(), &size));
  EXPECT_EQ(stored, size);
  EXPECT_EQ(longest, wstring(out.data(), longest.size())) << "a refused text leaves the stored one";
  // If the count includes a null, the unit after the text holds that null, so the mark can be
  // checked only when the bytes are the text alone: 255 units in 510 bytes leave units[255]
  // marked.
  if (stored == 2 * longest.size()) {
    EXPECT_EQ(Marked::kMark, out.units[longest.size()]) << "exactly the stored bytes, no terminator added";
  }

  // Asking for the size.
  Marked small(4);
  // A capacity too small gives 0 and the needed byte count, and writes nothing to the buffer.
  size = 0;
  EXPECT_EQ(0, op.get.text(record(), small.data(), &size));
  EXPECT_EQ(stored, size);
  EXPECT_TRUE(small.untouched());
  // A marker: a program getter given a null buffer leaves it at 77, the other text kinds replace
  // it with the stored size.
  size = 77;
  EXPECT_EQ(0, op.get.text(record(), nullptr, &size));
  EXPECT_EQ(row.kind == SettingKind::program ? 77u : stored, size);
  EXPECT_EQ(0, op.get.text(record(), out.data(), nullptr));
  EXPECT_EQ(0, op.get.text(nullptr, out.data(), &size));

  ASSERT_EQ(1, op.set.text(record(), WSTR("")));
  // size is both capacity and answer, so it is set again before each read.
  size = out.bytes();
  ASSERT_EQ(1, op.get.text(record(), out.data(), &size));
  EXPECT_TRUE(size == 0 || size == 2) << "an empty value";
}

TEST_F(EveryRow, BehavesAsItsKindAndBoundsPromise) {
  // All rows share one printer, so the "missing" checks of a row rely on no earlier row having
  // written the same value under the same key.
  for (const TableRow& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.group << " " << row.name);
    const SettingOperation* op = operation_of(row.group, row.name);
    ASSERT_TRUE(op);
    switch (row.kind) {
      case SettingKind::number: numbers(row, *op); break;
      case SettingKind::switch_: switches(row, *op); break;
      case SettingKind::text:
      case SettingKind::password:
      case SettingKind::program: texts(row, *op); break;
      case SettingKind::dword: {
        DWORD v = 77;
        EXPECT_EQ(op->get.dword(record(), &v), 0) << "missing";
        EXPECT_EQ(v, 77u);
        // All bits set shows that the full 32-bit range is stored, with no value kept back as a
        // sign of failure.
        ASSERT_EQ(op->set.dword(record(), 0xFFFFFFFFu), 1);
        EXPECT_EQ(op->get.dword(record(), &v), 1);
        EXPECT_EQ(v, 0xFFFFFFFFu);
        break;
      }
      case SettingKind::entry:
      case SettingKind::hex_password: break;  // their own suites: groups_lists_test, groups_sharepoint_test
      default: ADD_FAILURE() << "a kind this walk does not know yet";
    }
  }
}

TEST_F(EveryRow, GettersCreateNothing) {
  // Walks the whole operation table, not just kRows, hence the set and format kinds that the walk
  // above does not handle. The results do not matter here, only what the calls leave in the
  // registry.
  for (uint32_t i = 0; i < kSettingOperationCount; i++) {
    const SettingOperation& op = kSettingOperations[i];
    WCHAR buffer[300];
    DWORD size = sizeof buffer, dword = 0;
    int32_t n = 0;
    switch (op.kind) {
      case SettingKind::text:
      case SettingKind::password:
      case SettingKind::program: op.get.text(record(), buffer, &size); break;
      case SettingKind::number: op.get.number(record(), &n); break;
      case SettingKind::switch_: op.get.switch_(record()); break;
      case SettingKind::dword: op.get.dword(record(), &dword); break;
      case SettingKind::set_text: op.get.set_text(record(), 1, buffer, &size); break;
      case SettingKind::set_dword: op.get.set_dword(record(), 1, &dword); break;
      case SettingKind::entry: op.get.entry(record(), buffer, &size, 0); break;
      case SettingKind::hex_password: n = sizeof buffer, op.get.hex_password(record(), buffer, &n); break;
      case SettingKind::format_text: op.get.format_text(record(), 1, WSTR("Prefix"), buffer, &size); break;
    }
  }
  // One check after the loop is enough: nothing in it deletes keys, so a printer key created by an
  // earlier getter would still be there.
  EXPECT_FALSE(key_exists(printer_path()));
}

}  // namespace
}  // namespace prn::test
