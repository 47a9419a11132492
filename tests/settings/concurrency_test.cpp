// Several processes writing one printer's settings at once lose nothing.
#include "fixture.h"
#include "settings/groups.h"

#include <cstdio>
#include <string>

namespace prn::test {
namespace {

constexpr int kWriters = 4;
constexpr int kValuesEach = 25;

// Writes kValuesEach values named "<writer>-<n>" into the printer's PDF key,
// and the same values again to race the others.
PRN_PEER(settings_writer) {
  if (argc < 2) return 2;
  DriverDevMode record{};
  devmode::init_record(&record);
  devmode::set_device_name(&record, warg(argv[0]).c_str());
  std::string writer = argv[1];
  for (int round = 0; round < 2; round++)
    for (int n = 0; n < kValuesEach; n++) {
      wstring name = W(writer + "-" + std::to_string(n));
      wstring text = W("value " + std::to_string(n));
      if (!WriteStringSetting(&record, SettingsRootKey, WSTR("%s\\Pdf Settings"), name.c_str(), text.c_str()))
        return 1;
    }
  return 0;
}

TEST_F(SettingsTest, ConcurrentWritersFromSeveralProcessesLoseNoWrite) {
  std::vector<Process> writers;
  for (int w = 0; w < kWriters; w++)
    writers.push_back(Process::start_peer("settings_writer", {arg(printer()), std::to_string(w)}));
  for (auto& p : writers) EXPECT_EQ(p.wait(std::chrono::seconds(120)), 0);
  for (int w = 0; w < kWriters; w++)
    for (int n = 0; n < kValuesEach; n++) {
      auto stored = get(group_path(W("Pdf Settings")), W(std::to_string(w) + "-" + std::to_string(n)));
      ASSERT_TRUE(stored) << w << "-" << n;
      EXPECT_TRUE(stored->is_text(W("value " + std::to_string(n))));
    }
}

// ---- Reads while other processes rewrite the values ---------------------------
// Each setting alternates between a short and a long form, so that a value
// grows between a reader's size query and its read. The settings are read in
// one query; the raw value, longer than that reads, is read as its size says.

struct Forms {
  wstring short_form, long_form;
  bool either(const WCHAR* got) const { return got == short_form || got == long_form; }
};
struct Alternating {
  Forms title, password, hex;  // the password XOR-scrambled, the hex one in its hex form
  Forms raw;                   // written and read with the primitives
};

const Alternating& alternating() {
  static const Alternating a{{W("t"), W(std::string(200, 'T'))},
                             {W("p"), W(std::string(60, 'P'))},
                             {W("h"), W(std::string(120, 'H'))},
                             {W(std::string(600, 'r')), W(std::string(900, 'R'))}};
  return a;
}
constexpr WCHAR kRawValue[] = WSTR("Long raw value");
constexpr int32_t kQualityShort = 7, kQualityLong = 100;  // "7" and "100"; the default is 85
constexpr WCHAR kPdfPattern[] = WSTR("%s\\Pdf Settings");
constexpr WCHAR kStopValue[] = WSTR("stop writing");

DriverDevMode peer_record(const char* printer) {
  DriverDevMode record{};
  devmode::init_record(&record);
  devmode::set_device_name(&record, warg(printer).c_str());
  return record;
}

bool write_form(const DriverDevMode* r, bool long_form) {
  const Alternating& a = alternating();
  auto pick = [&](const Forms& f) { return (long_form ? f.long_form : f.short_form).c_str(); };
  return SetPdfJpegQuality(r, long_form ? kQualityLong : kQualityShort) && SetPdfDocumentTitle(r, pick(a.title)) &&
         SetPdfUserPassword(r, pick(a.password)) && SetSharePointPassword(r, pick(a.hex)) &&
         WriteStringSetting(r, SettingsRootKey, kPdfPattern, kRawValue, pick(a.raw));
}

// Alternates the two forms (argv[1] says which comes first) until the test
// writes the stop value.
PRN_PEER(settings_alternating_writer) {
  if (argc < 2) return 2;
  DriverDevMode record = peer_record(argv[0]);
  bool long_form = std::string(argv[1]) == "long";
  for (long round = 0; round < 10'000'000; round++, long_form = !long_form) {
    if (!write_form(&record, long_form)) return 1;
    DWORD size = 0;
    if (round % 16 == 0 && ReadSetting(&record, SettingsRootKey, kPdfPattern, kStopValue, nullptr, &size)) return 0;
  }
  return 4;  // never told to stop
}

// Reads every setting argv[1] times; each answer must be one of the forms
// written. Prints the first few bad answers; exit code 1 when there was one.
PRN_PEER(settings_checking_reader) {
  if (argc < 2) return 2;
  DriverDevMode record = peer_record(argv[0]);
  const Alternating& a = alternating();
  const long rounds = std::stol(argv[1]);
  long bad = 0;
  auto report = [&](const char* what, const std::string& got) {
    if (bad++ < 5) fprintf(stderr, "round answer for %s: %s\n", what, got.c_str());
  };
  for (long round = 0; round < rounds; round++) {
    int32_t quality = 0;
    GetPdfJpegQuality(&record, &quality);
    if (quality != kQualityShort && quality != kQualityLong) report("JpegQuality", std::to_string(quality));

    // The text getters leave the terminator to the caller: one unit stays clear.
    WCHAR text[512] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    if (!GetPdfDocumentTitle(&record, text, &size)) report("DocumentTitle", "failed");
    else if (!a.title.either(text)) report("DocumentTitle", U8(text));

    WCHAR password[128] = {};
    size = sizeof password - sizeof(WCHAR);
    if (!GetPdfUserPassword(&record, password, &size)) report("UserPassword", "failed");
    else if (!a.password.either(password)) report("UserPassword", U8(password));

    WCHAR hex[256] = {};
    int32_t bytes = sizeof hex;
    if (!GetSharePointPassword(&record, hex, &bytes)) report("SharePoint Password", "failed");
    else if (!a.hex.either(hex)) report("SharePoint Password", U8(hex));

    WCHAR raw[1024] = {};
    size = sizeof raw - sizeof(WCHAR);
    if (!ReadSetting(&record, SettingsRootKey, kPdfPattern, kRawValue, raw, &size)) report("raw value", "failed");
    else if (!a.raw.either(raw)) report("raw value", U8(raw));
  }
  if (bad) fprintf(stderr, "%ld bad answers in %ld rounds\n", bad, rounds);
  return bad ? 1 : 0;
}

TEST_F(SettingsTest, ReadersInOtherProcessesGetAWrittenValueWhileWritersChangeItsLength) {
  ASSERT_TRUE(write_form(record(), false));
  std::vector<Process> writers, readers;
  writers.push_back(Process::start_peer("settings_alternating_writer", {arg(printer()), "short"}));
  writers.push_back(Process::start_peer("settings_alternating_writer", {arg(printer()), "long"}));
  // Enough rounds to meet the race dozens of times on either leg.
  const std::string rounds = "3000";
  for (int r = 0; r < 2; r++) readers.push_back(Process::start_peer("settings_checking_reader", {arg(printer()), rounds}));
  for (auto& p : readers) EXPECT_EQ(p.wait(std::chrono::seconds(240)), 0) << "a reader got an answer nobody wrote";
  ASSERT_TRUE(WriteStringSetting(record(), SettingsRootKey, kPdfPattern, kStopValue, WSTR("")));
  for (auto& p : writers) EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace prn::test
