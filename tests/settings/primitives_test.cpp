// The value primitives: the size protocol, the encodings, what is created,
// and that every key is closed on every path.
#include "fixture.h"

#include <functional>
#include <iterator>

namespace prn::test {
namespace {

// The primitives fill in %s themselves. group() below names the same key for the direct checks, so
// change the two together.
constexpr const WCHAR* kGroup = WSTR("%s\\Primitives");

// group() is the key as the registry holds it, for storing and inspecting values directly; read()
// reaches the same key through ReadSetting. A test can thus set up with one and check with the
// other.
class Primitives : public SettingsTest {
 protected:
  wstring group() const { return group_path(W("Primitives")); }
  // Fixes the record, root and group, so a test varies only the value name, buffer and size. size
  // counts bytes, both in and out.
  int read(const wstring& value, void* buffer, DWORD* size) {
    return ReadSetting(record(), SettingsRootKey, kGroup, value.c_str(), buffer, size);
  }
};

// Sizes are bytes without a terminator: "Yes" is three two-byte units, so 6. A value that exists
// has its size reported whether or not it was copied, while a missing one leaves the caller's size
// alone. The empty value needs no room, so it succeeds even with size 0 and no buffer, where "Yes"
// gives 0.
TEST_F(Primitives, ReadSettingSizeProtocol) {
  put_exact(group(), W("yes"), W("Yes"));
  put_exact(group(), W("empty"), W(""));
  struct Case {
    const char* what;
    const char* value;
    DWORD size_in;
    bool with_buffer;
    int result;
    DWORD size_out;
    const char* buffer_out;  // nullptr: untouched
  } cases[] = {
      {"missing value", "none", 16, true, 0, 16, nullptr},
      {"size 0 asks for the size", "yes", 0, true, 0, 6, nullptr},
      {"size 0, no buffer", "yes", 0, false, 0, 6, nullptr},
      {"too small", "yes", 4, true, 0, 6, nullptr},
      {"exact", "yes", 6, true, 1, 6, "Yes"},
      {"plenty", "yes", 16, true, 1, 6, "Yes"},
      {"no buffer but a size", "yes", 16, false, 0, 6, nullptr},
      {"empty value, size 0", "empty", 0, true, 1, 0, nullptr},
      {"empty value, size 0, no buffer", "empty", 0, false, 1, 0, nullptr},
      {"empty value, plenty", "empty", 16, true, 1, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WCHAR buffer[8];
    // The mark shows how far a read wrote. After "Yes" units 0 to 2 hold the text and units 3 to 7
    // must still be '#', so an added terminator would fail the check too.
    for (auto& u : buffer) u = '#';
    DWORD size = c.size_in;
    EXPECT_EQ(read(W(c.value), c.with_buffer ? buffer : nullptr, &size), c.result);
    EXPECT_EQ(size, c.size_out);
    wstring expected = c.buffer_out ? W(c.buffer_out) : W("");
    for (size_t i = 0; i < 8; i++)
      EXPECT_EQ(buffer[i], i < expected.size() ? expected[i] : WCHAR('#')) << "unit " << i;
  }
  // Here the group's key itself is absent; in the first row of the table only the value was.
  DWORD size = 16;
  EXPECT_EQ(ReadSetting(record(), SettingsRootKey, WSTR("%s\\No such group"), WSTR("yes"), nullptr, &size), 0);
  EXPECT_EQ(size, 16u) << "a missing key leaves the size";
}

// Values around the bytes one query reads: the same protocol on either side.
TEST_F(Primitives, ReadSettingSizeProtocolOfLongValues) {
  // In bytes these are 1022, 1024, 1026 and 4000, so the lengths fall just below, at, just above
  // and well beyond 1024.
  for (size_t units : {511u, 512u, 513u, 2000u}) {
    SCOPED_TRACE(testing::Message() << units << " units");
    wstring text;
    for (size_t i = 0; i < units; i++) text.push_back(static_cast<WCHAR>('a' + i % 26));
    put_exact(group(), W("long"), text);
    const DWORD bytes = static_cast<DWORD>(2 * units);
    std::vector<WCHAR> buffer(units + 4, WCHAR('#'));
    // One unit short of the value: for 512 units the call offers 1022 bytes and must be told 1024.
    DWORD size = bytes - 2;
    EXPECT_EQ(read(W("long"), buffer.data(), &size), 0);
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(buffer[0], WCHAR('#')) << "a refused read writes nothing";
    // Two units to spare. The size must come back down to the stored length, and the unit just
    // behind the text must keep its mark.
    size = bytes + 4;
    EXPECT_EQ(read(W("long"), buffer.data(), &size), 1);
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(wstring(buffer.data(), units), text);
    EXPECT_EQ(buffer[units], WCHAR('#')) << "nothing after the stored bytes";
  }
}

// Looks at the stored type and bytes and not only at what a read gives back, so a writer and a
// reader that were wrong in the same way would not pass.
TEST_F(Primitives, EncodingsAsStored) {
  ASSERT_EQ(WriteStringSetting(record(), SettingsRootKey, kGroup, WSTR("text"), WSTR("Some text")), 1);
  ASSERT_EQ(WriteStringSetting(record(), SettingsRootKey, kGroup, WSTR("empty"), WSTR("")), 1);
  ASSERT_EQ(WriteDwordSetting(record(), SettingsRootKey, kGroup, WSTR("dword"), 0x12345678u), 1);
  EXPECT_TRUE(get(group(), W("text"))->is_text(W("Some text")));
  EXPECT_TRUE(get(group(), W("empty"))->is_text(W("")));
  auto dword = get(group(), W("dword"));
  ASSERT_TRUE(dword);
  EXPECT_EQ(dword->type, static_cast<DWORD>(REG_DWORD));
  // A dword is stored low byte first: 0x12345678 becomes 78 56 34 12.
  EXPECT_EQ(dword->bytes, (std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}));
  DWORD v = 0;
  EXPECT_EQ(ReadDwordSetting(record(), SettingsRootKey, kGroup, WSTR("dword"), &v), 1);
  EXPECT_EQ(v, 0x12345678u);
  // The later of two writes wins.
  ASSERT_EQ(WriteStringSetting(record(), SettingsRootKey, kGroup, WSTR("text"), WSTR("Other")), 1);
  EXPECT_TRUE(get(group(), W("text"))->is_text(W("Other")));
}

// The type is not checked, only the length. "a" is stored as the two bytes 61 00, which replace
// the low half of 0xAAAAAAAA and give 0xAAAA0061, so a caller must set the variable before the
// call. "Yes" takes six bytes and is refused.
TEST_F(Primitives, ReadDwordSettingTakesAnyValueOfAtMostFourBytes) {
  put_exact(group(), W("two"), W("a"));
  put_exact(group(), W("six"), W("Yes"));
  DWORD v = 0xAAAAAAAAu;
  EXPECT_EQ(ReadDwordSetting(record(), SettingsRootKey, kGroup, WSTR("two"), &v), 1);
  EXPECT_EQ(v, 0xAAAA0061u) << "only the first two bytes change";
  // A fresh value, so that the check after both failures shows that neither the oversized value
  // nor the missing one changed it.
  v = 7;
  EXPECT_EQ(ReadDwordSetting(record(), SettingsRootKey, kGroup, WSTR("six"), &v), 0);
  EXPECT_EQ(ReadDwordSetting(record(), SettingsRootKey, kGroup, WSTR("none"), &v), 0);
  EXPECT_EQ(v, 7u);
}

// The reads must come before the write: the check for the printer's key then sees only what they
// left behind. The write has to make the printer's key and both levels, A and B, in one call.
TEST_F(Primitives, FirstWriteCreatesTheWholePathAndReadsCreateNothing) {
  DWORD size = 16, v = 0;
  WCHAR buffer[8];
  EXPECT_EQ(read(W("x"), buffer, &size), 0);
  EXPECT_EQ(ReadDwordSetting(record(), SettingsRootKey, WSTR("%s\\A\\B"), WSTR("x"), &v), 0);
  EXPECT_FALSE(key_exists(printer_path()));
  ASSERT_EQ(WriteStringSetting(record(), SettingsRootKey, WSTR("%s\\A\\B"), WSTR("x"), WSTR("1")), 1);
  EXPECT_TRUE(get(group_path(W("A\\B")), W("x"))->is_text(W("1")));
}

// Each call has exactly one null argument, so a failure points at that argument. The writes go
// first, while the printer's key does not exist yet, and its absence afterwards shows that none of
// them created anything.
TEST_F(Primitives, NullArgumentsFailAndTouchNothing) {
  const DriverDevMode* r = record();
  const WCHAR* root = SettingsRootKey;
  const WCHAR* name = WSTR("x");
  const WCHAR* t = WSTR("text");
  DWORD size = 16, v = 5;
  WCHAR buffer[8];
  EXPECT_EQ(WriteStringSetting(nullptr, root, kGroup, name, t), 0);
  EXPECT_EQ(WriteStringSetting(r, nullptr, kGroup, name, t), 0);
  EXPECT_EQ(WriteStringSetting(r, root, nullptr, name, t), 0);
  EXPECT_EQ(WriteStringSetting(r, root, kGroup, nullptr, t), 0);
  EXPECT_EQ(WriteStringSetting(r, root, kGroup, name, nullptr), 0);
  EXPECT_EQ(WriteDwordSetting(nullptr, root, kGroup, name, 1), 0);
  EXPECT_EQ(WriteDwordSetting(r, nullptr, kGroup, name, 1), 0);
  EXPECT_EQ(WriteDwordSetting(r, root, nullptr, name, 1), 0);
  EXPECT_EQ(WriteDwordSetting(r, root, kGroup, nullptr, 1), 0);
  EXPECT_FALSE(key_exists(printer_path()));
  // From here on the value exists, so the reads below can fail only because of their null
  // argument. One check of size and one of v at the end cover the whole run.
  put_exact(group(), W("x"), W("text"));
  EXPECT_EQ(ReadSetting(nullptr, root, kGroup, name, buffer, &size), 0);
  EXPECT_EQ(ReadSetting(r, nullptr, kGroup, name, buffer, &size), 0);
  EXPECT_EQ(ReadSetting(r, root, nullptr, name, buffer, &size), 0);
  EXPECT_EQ(ReadSetting(r, root, kGroup, nullptr, buffer, &size), 0);
  EXPECT_EQ(ReadSetting(r, root, kGroup, name, buffer, nullptr), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(ReadDwordSetting(nullptr, root, kGroup, name, &v), 0);
  EXPECT_EQ(ReadDwordSetting(r, nullptr, kGroup, name, &v), 0);
  EXPECT_EQ(ReadDwordSetting(r, root, nullptr, name, &v), 0);
  EXPECT_EQ(ReadDwordSetting(r, root, kGroup, nullptr, &v), 0);
  EXPECT_EQ(ReadDwordSetting(r, root, kGroup, name, nullptr), 0);
  EXPECT_EQ(v, 5u);
}

// A registry key name may have up to 255 characters, so every single name here is legal and only
// the joined path is too long. The length comes first from the root argument, with 502 characters
// added to root(), then from the pattern, which has 514 characters itself.
TEST_F(Primitives, PathsThatDoNotFitFailWithoutWritingPastThem) {
  wstring long_root = root() + W("\\") + wstring(250, 'r') + W("\\") + wstring(250, 's');
  owns(root() + W("\\") + wstring(250, 'r'));
  DWORD size = 16;
  EXPECT_EQ(WriteStringSetting(record(), long_root.c_str(), WSTR("%s\\x"), WSTR("v"), WSTR("t")), 0);
  EXPECT_EQ(ReadSetting(record(), long_root.c_str(), WSTR("%s\\x"), WSTR("v"), nullptr, &size), 0);
  wstring long_pattern = W("%s\\") + wstring(255, 'p') + W("\\") + wstring(255, 'q');
  EXPECT_EQ(WriteStringSetting(record(), SettingsRootKey, long_pattern.c_str(), WSTR("v"), WSTR("t")), 0);
  EXPECT_FALSE(key_exists(printer_path()));
}

TEST_F(Primitives, EveryFailingRegistryCallGivesZeroAndClosesEveryKey) {
  using prn::os::Call;
  // The group exists before the first fault, and the two readers have something to find: x as
  // text, d as a dword.
  put_exact(group(), W("x"), W("Yes"));
  put_dword(group(), W("d"), 9);
  // The order matters: the expectation below takes the first two entries for the writers by their
  // index.
  std::function<int()> ops[] = {
      [&] { return WriteStringSetting(record(), SettingsRootKey, kGroup, WSTR("y"), WSTR("No")); },
      [&] { return WriteDwordSetting(record(), SettingsRootKey, kGroup, WSTR("z"), 3); },
      [&] {
        WCHAR buffer[8];
        DWORD size = 16;
        return ReadSetting(record(), SettingsRootKey, kGroup, WSTR("x"), buffer, &size);
      },
      [&] {
        DWORD v = 0;
        return ReadDwordSetting(record(), SettingsRootKey, kGroup, WSTR("d"), &v);
      },
  };
  for (Call call : {Call::RegOpenKeyExW, Call::RegCreateKeyExW, Call::RegCreateKeyW, Call::RegQueryValueExW,
                    Call::RegSetValueExW}) {
    for (size_t op = 0; op < std::size(ops); op++) {
      // Fails the k-th matching call and raises k until an operation finishes without reaching it.
      // If an operation makes two such calls, k = 1 and k = 2 fire, and k = 3 does not, must
      // succeed and ends the loop.
      for (long k = 1;; k++) {
        SCOPED_TRACE(testing::Message() << "operation " << op << ", call " << prn::os::seam::call_name(call)
                                        << " #" << k << " fails");
        // Taken anew for each attempt, so a key left open is reported under the operation, call
        // and k that left it.
        auto before = OpenResources::now();
        prn::os::seam::arm(k, ERROR_ACCESS_DENIED, call);
        int result = ops[op]();
        bool fired = prn::os::seam::fired();
        prn::os::seam::disarm();
        EXPECT_EQ(OpenResources::now(), before);
        // The first open is the printer-map lookup, whose failure only
        // means "use the device name"; a writer's second is its try to open
        // the group, whose failure sends it to create the path.
        const bool writer = op < 2;
        // The || binds tighter than the ?:, so 1 is expected when no fault fired or when a
        // tolerated open failed. With the second RegOpenKeyExW failing, a writer still gives 1 and
        // a reader gives 0.
        EXPECT_EQ(result, !fired || (call == Call::RegOpenKeyExW && (k == 1 || (writer && k == 2))) ? 1 : 0);
        if (!fired) break;
      }
    }
  }
}

}  // namespace
}  // namespace prn::test
