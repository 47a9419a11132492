// A print job through CUPS to the application, against the same transfer
// written by `prnrelay send`: the gap is what cupsd and the backend add
// (spooling the document, starting the backend, its job record). Both start
// with the document on disk and end when the application's window holds the
// whole 100 MiB block. Natively only, as root, with a cupsd of its own.
#include "bench/support.h"

#include "prnrelay.h"
#include "support/cupsd/scratch_cupsd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace prn::bench {
namespace {

constexpr size_t kDocumentBytes = size_t{100} << 20;

// The application's side: cupsd, a queue on the pipe, the relay on this
// thread's window, found where the backend looks for root's relay.
class CupsSetup {
 public:
  bool start(benchmark::State& state) {
    std::string why;
    if (!cupsd_.start(PRN_BENCH_CUPS_BACKEND, 0700, &why)) return skip(state, why);
    pipe_ = unique_pipe_name("cups");
    const std::string name = narrow(pipe_).substr(sizeof PRNRELAY_PIPE_PREFIX - 1);
    if (!cupsd_.add_queue("bench", "prnrelay:/" + name, &why)) return skip(state, why);
    const std::string run_user = cupsd_.run_user_root() + "/0";
    ::mkdir(run_user.c_str(), 0700);
    // The relay's pipe where the backend finds it; the variables are read
    // on every call and put back afterwards.
    saved_ = std::getenv("PRNRELAY_RUNTIME_DIR") ? std::getenv("PRNRELAY_RUNTIME_DIR") : "";
    ::unsetenv("PRNRELAY_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", run_user.c_str(), 1);
    document_ = cupsd_.work("document");
    std::ofstream(document_, std::ios::binary) << std::string(kDocumentBytes, 'd');
    ::chmod(document_.c_str(), 0644);
    if (!WaitForPrnPipe(pipe_.c_str(), inbox_.window(), Inbox::kMessage)) return skip(state, "WaitForPrnPipe failed");
    started_ = true;
    return true;
  }
  ~CupsSetup() {
    if (started_) EndWaitPrnPipe(pipe_.c_str());
    if (!saved_.empty()) ::setenv("PRNRELAY_RUNTIME_DIR", saved_.c_str(), 1);
  }

  // Pumps the window until a delivery of the kind has been handled.
  bool until(uint32_t kind, uint64_t* bytes = nullptr) {
    for (Delivery d; inbox_.next(&d, 120000);) {
      if (d.kind != kind) continue;
      if (bytes) *bytes = d.bytes;
      return true;
    }
    return false;
  }

  test::ScratchCupsd cupsd_;
  Inbox inbox_;
  wstring pipe_;
  std::string document_;

 private:
  bool skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    return false;
  }
  std::string saved_;
  bool started_ = false;
};

double since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// lp returns once cupsd has the job spooled; the clock runs from there. The
// counter lp_start_ms also counts lp itself (the document's copy into the
// spool).
void BM_Cups_LpToApplication(benchmark::State& state) {
  CupsSetup s;
  if (!s.start(state)) return;
  double with_lp = 0;
  for (auto _ : state) {
    std::string out;
    const auto lp_start = std::chrono::steady_clock::now();
    if (!s.cupsd_.print("bench", s.document_, "bench", 0, {}, &out)) return state.SkipWithError(out.c_str());
    const auto from = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    if (!s.until(PRNRELAY_KIND_BULK, &bytes)) return state.SkipWithError("the document did not arrive");
    state.SetIterationTime(since(from));
    with_lp += since(lp_start);
    if (bytes < kDocumentBytes) return state.SkipWithError("the document arrived short");
    if (!s.until(PRNRELAY_KIND_END_OF_DOCUMENT)) return state.SkipWithError("the job did not end");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentBytes));
  state.counters["lp_start_ms"] = 1000 * with_lp / static_cast<double>(state.iterations());
}

// The same document as one kind 8 from `prnrelay send`, started on the clock.
void BM_Cups_SendToApplication(benchmark::State& state) {
  CupsSetup s;
  if (!s.start(state)) return;
  const std::string name = narrow(s.pipe_);
  for (auto _ : state) {
    const auto from = std::chrono::steady_clock::now();
    auto sender = process::Child::start({PRN_BENCH_TOOL, "send", name, "--kind", "8", "--payload", "bench",
                                         "--bulk-file", s.document_},
                                        {.stdout_path = "/dev/null"});
    uint64_t bytes = 0;
    if (!s.until(PRNRELAY_KIND_BULK, &bytes)) return state.SkipWithError("the document did not arrive");
    state.SetIterationTime(since(from));
    if (sender.wait(std::chrono::seconds(60)) != 0) return state.SkipWithError("prnrelay send failed");
    if (bytes < kDocumentBytes) return state.SkipWithError("the document arrived short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentBytes));
}

BENCHMARK(BM_Cups_LpToApplication)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cups_SendToApplication)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace prn::bench
