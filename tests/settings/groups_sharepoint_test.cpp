// The SharePoint password, kept in the hex form.
#include "groups_support.h"

namespace prn::test {
namespace {

// Checks that the SharePoint password is stored as upper-case hex digits, two for each character,
// and comes back as it was set. That form limits what the setter takes: at most 129 units, none
// above 255. The getter differs from the plain text getters in that its size is only read and, on
// success, the whole given size is overwritten. The tests write through the setter, inspect the
// stored value through stored(), and plant foreign values under the same key.
class SharePointPassword : public SettingsTest {
 protected:
  wstring key() const { return group_path(W("Post Print Settings\\SharePoint Settings")); }
  std::optional<Stored> stored() const { return get(key(), W("SharePoint Pass")); }
  // The password given back with a buffer of `bytes`, or nullopt.
  std::optional<wstring> read(int32_t bytes = 600) const {
    // 300 units are exactly the 600 bytes of the default. A test must not pass more, or the getter
    // would be told of room that is not there.
    Marked out(300);
    if (!GetSharePointPassword(record(), out.data(), &bytes)) return std::nullopt;
    return out.text();
  }
};

bool is_hex_form(const Stored& s, size_t units) {
  wstring t = s.text();
  // For 129 units the stored text must have 258 digits.
  if (!s.is_text(t) || t.size() != 2 * units) return false;
  for (WCHAR c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

TEST_F(SharePointPassword, RoundTrips) {
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(129)}) {
    SCOPED_TRACE(n);
    // '!' is not a hex digit, so a one-character password cannot turn up in its own stored form by
    // chance.
    wstring password = varied(n, '!');
    if (n == 2) password = {WCHAR(0xA5), WCHAR(0xFF)};  // every eight-bit unit survives the form
    ASSERT_EQ(1, SetSharePointPassword(record(), password.c_str()));
    ASSERT_TRUE(stored());
    EXPECT_TRUE(is_hex_form(*stored(), n));
    // The empty password is left out because a search for an empty text succeeds at position 0.
    if (n) {
      EXPECT_EQ(wstring::npos, stored()->text().find(password)) << "never in the clear";
    }
    EXPECT_EQ(password, read());
  }
  // The longest password with the buffer the callers use.
  EXPECT_EQ(varied(129, '!'), read(260));
}

TEST_F(SharePointPassword, RefusedPasswordsLeaveTheStoredOne) {
  EXPECT_EQ(0, SetSharePointPassword(nullptr, WSTR("pw")));
  EXPECT_FALSE(key_exists(printer_path()));
  ASSERT_EQ(1, SetSharePointPassword(record(), WSTR("kept")));
  const auto before = stored();
  // 130 is the first length refused. 129 units make 258 digits, or 518 bytes with a terminator,
  // which fits the 520-byte read buffer. A unit above 255 would not fit in two digits.
  const struct {
    const char* what;
    wstring password;
  } refused[] = {
      {"130 units", varied(130)},
      {"259 units", varied(259)},
      {"260 units", varied(260)},
      {"a unit above 255", W("ab") + wstring(1, WCHAR(0x100)) + W("cd")},
      {"a unit above 255 at the end", W("abc") + wstring(1, WCHAR(0x20AC))},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(0, SetSharePointPassword(record(), r.password.c_str()));
    EXPECT_EQ(before->bytes, stored()->bytes);
  }
  EXPECT_EQ(0, SetSharePointPassword(record(), nullptr));
  EXPECT_EQ(W("kept"), read());
}

TEST_F(SharePointPassword, GetterSizes) {
  const wstring password = W("secret");  // needs 14 bytes with its terminator
  ASSERT_EQ(1, SetSharePointPassword(record(), password.c_str()));
  const struct {
    bool buffer;
    bool size;
    int32_t bytes;
    int result;
  } cases[] = {
      {false, true, 600, 0}, {true, false, 0, 0}, {true, true, -1, 0}, {true, true, 0, 0}, {true, true, 2, 0},
      {true, true, 13, 0},   {true, true, 14, 1}, {true, true, 600, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << " size " << c.size << " bytes " << c.bytes);
    // 400 units are more than the 300 the largest case offers, so the unit just past the given
    // size exists and can be checked.
    Marked out(400);
    int32_t bytes = c.bytes;
    EXPECT_EQ(c.result, GetSharePointPassword(record(), c.buffer ? out.data() : nullptr, c.size ? &bytes : nullptr));
    EXPECT_EQ(c.bytes, bytes) << "the size is only read";
    if (c.result) {
      EXPECT_EQ(password, out.text());
      // The whole given size is cleared, nothing beyond it is touched.
      for (int32_t i = int32_t(password.size()); i < c.bytes / 2; i++) {
        // With 14 bytes only unit 6, the terminator, is checked; with 600 bytes units 6 to 299
        // must all be 0.
        EXPECT_EQ(0, out.units[i]) << i;
      }
      EXPECT_EQ(Marked::kMark, out.units[c.bytes / 2]);
    } else {
      EXPECT_TRUE(out.untouched()) << "a failed read leaves the buffer";
    }
  }
}

TEST_F(SharePointPassword, MissingEmptyAndForeign) {
  Marked out(300);
  int32_t bytes = 600;
  EXPECT_EQ(0, GetSharePointPassword(record(), out.data(), &bytes)) << "missing";
  EXPECT_EQ(0, GetSharePointPassword(nullptr, out.data(), &bytes));
  EXPECT_TRUE(out.untouched());

  ASSERT_EQ(1, SetSharePointPassword(record(), WSTR("")));
  EXPECT_TRUE(stored()->is_text(W("")));
  // 40 bytes are 20 units, so units 0 to 19 are cleared and unit 20 keeps its mark. An empty
  // password succeeds, where a missing one failed above.
  bytes = 40;
  EXPECT_EQ(1, GetSharePointPassword(record(), out.data(), &bytes));
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(0, out.units[i]) << "cleared to an empty text";
  }
  EXPECT_EQ(Marked::kMark, out.units[20]);

  // The stored form of another writer, with its terminator.
  ASSERT_EQ(1, SetSharePointPassword(record(), WSTR("abc")));
  wstring hex = stored()->text();
  put_terminated(key(), W("SharePoint Pass"), hex);
  EXPECT_EQ(W("abc"), read());
  // Too long for the 520-byte read buffer: refused, buffer untouched.
  put_exact(key(), W("SharePoint Pass"), hex + wstring(258, WCHAR('0')));
  // The value now stored has the 6 digits of "abc" and 258 zeros, 264 units or 528 bytes.
  Marked untouched(300);
  bytes = 600;
  EXPECT_EQ(0, GetSharePointPassword(record(), untouched.data(), &bytes));
  EXPECT_TRUE(untouched.untouched());
}

}  // namespace
}  // namespace prn::test
