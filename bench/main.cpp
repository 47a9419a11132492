// prn_bench: every benchmark of the relay, the settings store, the
// device-mode accessors and the platform layer, with the floors they are
// measured against. "--prn-peer=NAME" runs one of the driver-side peers.
#include "support.h"

#include <optional>

int main(int argc, char** argv) {
  prn::bench::isolate();
  if (std::optional<int> code = prn::peer::run(argc, argv)) return *code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
