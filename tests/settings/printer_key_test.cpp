// Where a printer's keys are: the printer-ID map, the device name, and what
// happens at the edges of the name buffer.
#include "fixture.h"

namespace prn::test {
namespace {

class PrinterKey : public SettingsTest {
 protected:
  wstring resolve() {
    WCHAR buffer[260];
    // The fill gives the check on the last unit its force: a call that wrote just the name and its
    // terminator would leave 'Z' in unit 259.
    for (auto& c : buffer) c = 'Z';
    ResolvePrinterKeyName(record(), buffer, sizeof buffer);
    EXPECT_EQ(buffer[259], 0) << "the whole buffer is cleared";
    return buffer;
  }
  void map_to(const wstring& name, bool terminated) {
    owns(map_path(printer_id()));
    if (terminated) put_terminated(map_path(printer_id()), W("Printer name"), name);
    else put_exact(map_path(printer_id()), W("Printer name"), name);
  }
};

TEST_F(PrinterKey, WithoutMapEntryTheDeviceNameIsTheKeyName) { EXPECT_EQ(resolve(), printer()); }

TEST_F(PrinterKey, MapEntryNamesTheKeyWhateverItsLength) {
  // The buffer holds 260 units, 520 bytes. A stored name of 259 units fits with its terminator
  // (520 bytes) or without it (518), while 260 bare units also make 520 bytes but leave no place
  // for a terminator, so the device name is used.
  struct Case {
    const char* what;
    wstring name;
    bool terminated;
    bool mapped;  // else the device name
  } cases[] = {
      {"short", W("Mapped printer"), false, true},
      {"short, with terminator as other tools write it", W("Mapped printer"), true, true},
      {"259 units fill the buffer but for the terminator", wstring(259, 'm'), false, true},
      {"259 units and their terminator: exactly 520 bytes", wstring(259, 'm'), true, true},
      {"260 units leave no room for a terminator", wstring(260, 'm'), false, false},
      {"longer than the buffer", wstring(300, 'm'), false, false},
      {"empty", W(""), false, false},
      {"only a terminator", W(""), true, false},
  };
  // The cases rewrite one map entry in turn, so a rejected name must also displace the accepted
  // one before it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    map_to(c.name, c.terminated);
    EXPECT_EQ(resolve(), c.mapped ? c.name : printer());
  }
}

TEST_F(PrinterKey, NegativePrinterNumberLooksUpItsOwnEntry) {
  set_printer_id(-5);
  owns(map_path(-5));
  // The path is spelled out so that the signed form, "-5", is checked apart from map_path().
  put_exact(root() + W("\\PrinterIDs\\-5"), W("Printer name"), W("Minus five"));
  EXPECT_EQ(resolve(), W("Minus five"));
}

TEST_F(PrinterKey, DeviceNameOfFullLengthIsTerminated) {
  wstring name = unique_name("full");
  // unique_name() has to stay within 32 units, or the unsigned subtraction wraps to a huge count.
  name += wstring(32 - name.size(), 'x');
  set_device_name(name);
  EXPECT_EQ(resolve(), name);
}

TEST_F(PrinterKey, SmallBuffersGetAnEmptyNameAndNothingBeyondThem) {
  // Sizes are bytes: 66 is 33 units, a 32-unit name and its terminator. 64 and 65 fall short and
  // give zeros throughout; 0 and 1 cannot hold one unit, so nothing is written.
  for (DWORD size : {0u, 1u, 2u, 3u, 64u, 65u, 66u}) {
    SCOPED_TRACE(size);
    unsigned char buffer[80];
    for (auto& b : buffer) b = 0xEE;
    ResolvePrinterKeyName(record(), reinterpret_cast<WCHAR*>(buffer), size);
    for (DWORD i = size; i < sizeof buffer; i++) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written";
    if (size < 2) {
      EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
    } else if (size < 66) {
      for (DWORD i = 0; i < size; i++) EXPECT_EQ(buffer[i], 0) << "byte " << i;
    } else {
      EXPECT_EQ(wstring(reinterpret_cast<WCHAR*>(buffer)), printer());
    }
  }
}

TEST_F(PrinterKey, BackslashesInTheNameAreKeyLevels) {
  wstring outer = unique_name("outer");
  owns(root() + W("\\") + outer);
  map_to(outer + W("\\inner"), false);
  ASSERT_EQ(SetPdfJpegQuality(record(), 50), 1);
  auto stored = get(root() + W("\\") + outer + W("\\inner\\Pdf Settings"), W("JPEG Quality"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_text(W("50")));
}

TEST_F(PrinterKey, ChangesToTheMapTakeEffectAtTheNextCall) {
  map_to(W("First"), false);
  EXPECT_EQ(resolve(), W("First"));
  map_to(W("Second"), false);
  EXPECT_EQ(resolve(), W("Second"));
}

}  // namespace
}  // namespace prn::test
