// Several processes writing one printer's settings at once lose nothing.
#include "fixture.h"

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

}  // namespace
}  // namespace prn::test
