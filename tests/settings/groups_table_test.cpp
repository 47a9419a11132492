// The operation table the tool works from: every row reaches the value it
// names, through the getter and setter it holds.
#include "groups_support.h"

#include <set>

namespace prn::test {
namespace {

// Walks kSettingOperations row by row, writes through the row's setter, then checks the outcome
// twice: in the registry, at the key and value name the row states, and through the row's getter.
// path_of and value_of turn the row's patterns into that location, so a setter wired to another
// value shows up there. The row's kind selects which member of op.set and op.get is called and how
// the stored form is judged. The setter runs first because the getter then reads what it stored.
class OperationTable : public SettingsTest {
 protected:
  // The row's key, with the printer and `number` in place of "%s" and "%d".
  wstring path_of(const WCHAR* pattern, int32_t number = 0) const {
    wstring p(pattern);
    // The pattern must contain "%s": without it find gives npos and replace throws. "%d" is
    // optional, so number is ignored for a key that has none.
    p.replace(p.find(W("%s")), 2, printer());
    if (auto d = p.find(W("%d")); d != wstring::npos) p.replace(d, 2, W(std::to_string(number)));
    return root() + W("\\") + p;
  }
  wstring value_of(const SettingOperation& op, int32_t number = 0) const {
    wstring v(op.value_name);
    if (auto d = v.find(W("%d")); d != wstring::npos) v.replace(d, 2, W(std::to_string(number)));
    return v;
  }
  wstring text_read(int (*get)(const DriverDevMode*, WCHAR*, DWORD*)) const {
    Marked out(64);
    // The getter is told of one unit less than the buffer holds. The size comes back in bytes, and
    // going through c_str() cuts at the first null, so the text compares equal whether or not a
    // terminator was counted.
    DWORD size = out.bytes() - 2;
    return get(record(), out.data(), &size) ? wstring(out.data(), size / 2).c_str() : W("<failed>");
  }
};

TEST_F(OperationTable, EveryRowReachesItsValue) {
  std::set<std::pair<std::string, std::string>> seen;
  for (uint32_t i = 0; i < kSettingOperationCount; i++) {
    const SettingOperation& op = kSettingOperations[i];
    SCOPED_TRACE(std::string(op.group) + "/" + op.name);
    EXPECT_TRUE(seen.insert({op.group, op.name}).second) << "group and name address one row";
    EXPECT_NE(std::string(op.group), "");
    // An ASSERT, since both pointers go into wstring constructors below, which must not get null.
    ASSERT_TRUE(op.value_name && op.pattern) << "the tool prints every row";
    // Cut from the row's own name, so rows whose names begin differently store different texts,
    // and short enough for the 64-unit buffers.
    const wstring text = W(std::string(op.name).substr(0, 6));
    switch (op.kind) {
      case SettingKind::text:
      case SettingKind::program:
        ASSERT_EQ(1, op.set.text(record(), text.c_str()));
        // The setter takes no index, so a value name with "%d" in it is expected to be stored
        // under number 1.
        EXPECT_TRUE(get(path_of(op.pattern), value_of(op, 1))->is_text(text));
        EXPECT_EQ(text, text_read(op.get.text));
        break;
      case SettingKind::password:
      case SettingKind::hex_password: {
        ASSERT_EQ(1, op.set.text(record(), text.c_str()));
        auto stored = get(path_of(op.pattern), value_of(op));
        ASSERT_TRUE(stored);
        EXPECT_NE(text, stored->text()) << "never in the clear";
        Marked out(64);
        DWORD size = out.bytes() - 2;
        // The two password getters take their size through different types, hence a DWORD and an
        // int32_t for the same buffer.
        int32_t bytes = int32_t(out.bytes());
        if (op.kind == SettingKind::password) {
          EXPECT_EQ(1, op.get.password(record(), out.data(), &size));
          EXPECT_EQ(text, wstring(out.data(), size / 2).c_str());  // the bytes read, no terminator
        } else {
          EXPECT_EQ(1, op.get.hex_password(record(), out.data(), &bytes));
          EXPECT_EQ(text, out.text());  // the whole buffer was cleared first
        }
        break;
      }
      case SettingKind::number: {
        ASSERT_EQ(1, op.set.number(record(), 1));
        // Numbers are stored as decimal text, not as a REG_DWORD.
        EXPECT_TRUE(get(path_of(op.pattern), value_of(op))->is_text(W("1")));
        int32_t n = 0;
        EXPECT_EQ(1, op.get.number(record(), &n));
        EXPECT_EQ(1, n);
        break;
      }
      case SettingKind::switch_:
        ASSERT_EQ(1, op.set.switch_(record(), 1));
        EXPECT_TRUE(get(path_of(op.pattern), value_of(op))->is_text(W("Yes")));
        // The getter returns the state of the switch itself; there is no separate success result.
        EXPECT_EQ(1, op.get.switch_(record()));
        break;
      case SettingKind::dword: {
        ASSERT_EQ(1, op.set.dword(record(), 2));
        auto stored = get(path_of(op.pattern), value_of(op));
        ASSERT_TRUE(stored);
        EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0}), stored->bytes);
        DWORD v = 0;
        EXPECT_EQ(1, op.get.dword(record(), &v));
        EXPECT_EQ(2u, v);
        break;
      }
      case SettingKind::entry: {
        ASSERT_EQ(1, op.set.entry(record(), text.c_str(), 4));
        // The index counts from 0 in the call but from 1 in the value name: index 4 is stored
        // under the name with 5 in it.
        EXPECT_TRUE(get(path_of(op.pattern), value_of(op, 5))->is_text(text));
        Marked out(64);
        DWORD size = out.bytes() - 2;
        EXPECT_EQ(1, op.get.entry(record(), out.data(), &size, 4));
        EXPECT_EQ(text, wstring(out.data(), size / 2).c_str());
        break;
      }
      case SettingKind::format_text: {
        ASSERT_EQ(1, op.set.format_text(record(), 3, WSTR("Prefix"), text.c_str()));
        // Here the number picks the key, so 3 replaces "%d" in the pattern, and the value name is
        // the caller's "Prefix" instead of op.value_name.
        EXPECT_TRUE(get(path_of(op.pattern, 3), W("Prefix"))->is_text(text));
        Marked out(64);
        DWORD capacity = 64;
        EXPECT_EQ(1, op.get.format_text(record(), 3, WSTR("Prefix"), out.data(), &capacity));
        EXPECT_EQ(text, out.text());
        break;
      }
      case SettingKind::set_text:
      case SettingKind::set_dword:
        break;  // the Save-As sets have their own suite
    }
  }
}

}  // namespace
}  // namespace prn::test
