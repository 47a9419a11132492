// Crash safety of the native store: a writer process doing settings writes
// is killed with SIGKILL at arbitrary points, again and again. After each
// kill the file must open, pass integrity_check and hold every value whose
// write had returned 1 (the writer says so through a pipe, after the call
// returned and before the next one starts).
#include "support/support.h"

#include "settings/settings.h"
#include "store_check.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace prn::test {
namespace {

constexpr int kKills = 100;
constexpr int kNames = 24;
const WCHAR* kPattern = WSTR("%s\\Crash Test");

wstring value_name(long i) { return W("Value " + std::to_string(i % kNames)); }

DriverDevMode record_for(const wstring& printer) {
  DriverDevMode r{};
  devmode::init_record(&r);
  devmode::set_device_name(&r, printer.c_str());
  return r;
}

struct Ack {
  int32_t sequence;
};

// args: printer, ack pipe fd, first sequence number
PRN_PEER(crash_writer) {
  if (argc < 3) return 2;
  const DriverDevMode record = record_for(warg(argv[0]));
  const int fd = std::atoi(argv[1]);
  for (long i = std::atol(argv[2]);; i++) {
    const wstring text = W(std::to_string(i));
    if (WriteStringSetting(&record, SettingsRootKey, kPattern, value_name(i).c_str(), text.c_str()) != 1) return 3;
    Ack ack{static_cast<int32_t>(i)};
    if (::write(fd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) return 4;
  }
}

// The stored number of a value, or -1.
long stored(const DriverDevMode& record, long i) {
  WCHAR buffer[32] = {};
  DWORD size = sizeof buffer - 2;
  if (!ReadSetting(&record, SettingsRootKey, kPattern, value_name(i).c_str(), buffer, &size)) return -1;
  return std::stol(U8(buffer));
}

TEST(CrashSafety, AWriterKilledAtAnyPointLosesNoAcknowledgedValue) {
  const wstring printer = unique_name("crash");
  const DriverDevMode record = record_for(printer);
  const char* store = std::getenv("PRNRELAY_REGISTRY");
  ASSERT_NE(store, nullptr);
  std::mt19937 random(12345);
  std::map<long, long> acknowledged;  // value slot -> last sequence acknowledged
  long total_acks = 0, lost = 0;

  for (int kill = 0; kill < kKills; kill++) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const long first = static_cast<long>(kill) * 1000000;
    Process writer = Process::start_peer("crash_writer", {arg(printer), std::to_string(fds[1]), std::to_string(first)});
    ::close(fds[1]);
    ASSERT_TRUE(writer.valid());
    // Let it get some way, then kill it wherever it is.
    const int wait_for = std::uniform_int_distribution<int>(0, 40)(random);
    Ack ack;
    int seen = 0;
    while (seen < wait_for && ::read(fds[0], &ack, sizeof ack) == sizeof ack) {
      acknowledged[ack.sequence % kNames] = ack.sequence;
      seen++;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(static_cast<pid_t>(writer.native()), SIGKILL);
    EXPECT_EQ(writer.wait(std::chrono::seconds(30)), 128 + SIGKILL) << "the writer ran until it was killed";
    // Whatever it acknowledged before it died is in the pipe.
    while (::read(fds[0], &ack, sizeof ack) == sizeof ack) {
      acknowledged[ack.sequence % kNames] = ack.sequence;
      seen++;
    }
    ::close(fds[0]);
    total_acks += seen;

    ASSERT_EQ(integrity_of(store), "ok");
    for (const auto& [slot, sequence] : acknowledged) {
      long now = stored(record, sequence);
      // A later write may have landed after the last acknowledgement.
      if (now < sequence) {
        lost++;
        ADD_FAILURE() << "value " << slot << " holds " << now << ", acknowledged " << sequence;
      }
    }
  }
  std::printf("[ crash    ] %d kills survived, %ld writes acknowledged, %ld acknowledged values lost\n", kKills,
              total_acks, lost);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(total_acks, 0);
}

}  // namespace
}  // namespace prn::test
