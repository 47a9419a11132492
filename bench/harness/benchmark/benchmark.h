// The part of the Google Benchmark interface that our benchmarks use, for the
// Windows leg, where no build of that library is at hand. The same benchmark
// sources compile against either; the console and JSON output follow the
// library's own formats so that bench/run-all reads both alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

using IterationCount = int64_t;
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

// Converts from and to double implicitly, so a benchmark can assign a plain number to a counter
// and read it back.
struct Counter {
  enum Flags { kDefaults = 0, kIsRate = 1 };
  Counter(double v = 0, Flags f = kDefaults) : value(v), flags(f) {}
  operator double() const { return value; }
  double value;
  Flags flags;
};
using UserCounters = std::map<std::string, Counter>;

// The empty asm claims to read and change the value, so the compiler must compute it and may
// assume nothing about it afterwards. No instruction is added beyond placing the value in memory
// or a register.
template <class T>
inline void DoNotOptimize(T&& value) {
  asm volatile("" : "+m,r"(value) : : "memory");
}
// Makes the compiler complete pending stores, as the asm might read them. It is no processor
// fence.
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

// One timed attempt. The loop itself drives the clock: its start calls start(), its last test
// calls finish(), so code before and after the loop is not timed.
class State {
 public:
  // Marked unused so that "for (auto _ : state)" draws no warning.
  struct __attribute__((unused)) Value {};
  struct Iterator {
    State* state;
    IterationCount left;
    // Ignores the other iterator, since the end is simply a count of 0. The failing test stops the
    // clock.
    bool operator!=(const Iterator&) const {
      if (left > 0) return true;
      state->finish();
      return false;
    }
    Iterator& operator++() {
      --left;
      return *this;
    }
    Value operator*() const { return Value(); }
  };
  // The count is copied here. SkipWithError before the loop makes it 0 and the body never runs;
  // inside a range-for it does not change the copy, so the body must leave by itself.
  Iterator begin() {
    start();
    return Iterator{this, max_iterations_};
  }
  Iterator end() { return Iterator{this, 0}; }
  // The other loop form: with a count of 3 it returns true three times, and the fourth call stops
  // the clock.
  bool KeepRunning() {
    if (!started_) start();
    if (done_ < max_iterations_) {
      ++done_;
      return true;
    }
    finish();
    return false;
  }

  int64_t range(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
  // The planned count, not the progress so far, and 0 after SkipWithError.
  IterationCount iterations() const { return max_iterations_; }
  void SetItemsProcessed(int64_t n) { items_ = n; }
  void SetBytesProcessed(int64_t n) { bytes_ = n; }
  void SetLabel(const std::string& label) { label_ = label; }
  void SetIterationTime(double seconds) { manual_seconds_ += seconds; }
  void SkipWithError(const char* message) {
    error_ = message ? message : "error";
    max_iterations_ = 0;
  }
  void PauseTiming();
  void ResumeTiming();
  bool error_occurred() const { return !error_.empty(); }

  UserCounters counters;

  // The runner's side.
  State(IterationCount iterations, std::vector<int64_t> args) : max_iterations_(iterations), args_(std::move(args)) {}
  double real_seconds() const { return real_seconds_; }
  double cpu_seconds() const { return cpu_seconds_; }
  double manual_seconds() const { return manual_seconds_; }
  int64_t items() const { return items_; }
  int64_t bytes() const { return bytes_; }
  const std::string& label() const { return label_; }
  const std::string& error() const { return error_; }

 private:
  void start();
  void finish();

  IterationCount max_iterations_;
  IterationCount done_ = 0;
  std::vector<int64_t> args_;
  // Set while the current interval is already in the totals.
  bool started_ = false, finished_ = false, paused_ = false;
  std::chrono::steady_clock::time_point real_start_;
  double cpu_start_ = 0;
  double real_seconds_ = 0, cpu_seconds_ = 0, manual_seconds_ = 0;
  int64_t items_ = 0, bytes_ = 0;
  std::string label_, error_;
};

namespace internal {

// A registered family and its settings. The setters return this so that calls can be chained; a
// count or time left at 0 means the command line decides.
class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  // Each call adds an instance, whereas Args adds one instance with several values, read as
  // range(0), range(1).
  Benchmark* Arg(int64_t x) {
    args_.push_back({x});
    return this;
  }
  Benchmark* Args(const std::vector<int64_t>& xs) {
    args_.push_back(xs);
    return this;
  }
  Benchmark* Iterations(IterationCount n) {
    iterations_ = n;
    return this;
  }
  Benchmark* Repetitions(int n) {
    repetitions_ = n;
    return this;
  }
  Benchmark* Unit(TimeUnit unit) {
    unit_ = unit;
    return this;
  }
  Benchmark* MinTime(double seconds) {
    min_time_ = seconds;
    return this;
  }
  Benchmark* UseRealTime() {
    real_time_ = true;
    return this;
  }
  Benchmark* UseManualTime() {
    manual_time_ = true;
    return this;
  }
  // Accepted but without effect: CPU time remains that of the calling thread.
  Benchmark* MeasureProcessCPUTime() { return this; }

  std::string name_;
  std::function<void(State&)> fn_;
  std::vector<std::vector<int64_t>> args_;
  IterationCount iterations_ = 0;
  int repetitions_ = 0;
  TimeUnit unit_ = kNanosecond;
  double min_time_ = 0;
  bool real_time_ = false, manual_time_ = false;
};

Benchmark* Register(Benchmark* b);

}  // namespace internal

// The function and extra arguments are copied into the lambda, since they are used long after this
// call returns. Data behind a pointer argument must live until then.
template <class Fn, class... A>
internal::Benchmark* RegisterBenchmark(const char* name, Fn&& fn, A&&... extra) {
  auto bound = [fn, extra...](State& s) { fn(s, extra...); };
  return internal::Register(new internal::Benchmark(name, bound));
}

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark

#define BENCHMARK_CAT_(a, b) a##b
// The extra step expands __LINE__ before ## joins it; pasted directly, the name would contain the
// word __LINE__ itself.
#define BENCHMARK_NAME_(n) BENCHMARK_CAT_(benchmark_registered_, n)
// Ends without a semicolon so that setters such as ->Arg(16) can follow as part of the
// initializer, which runs before main.
#define BENCHMARK(fn) \
  static ::benchmark::internal::Benchmark* BENCHMARK_NAME_(__LINE__) [[maybe_unused]] = \
      ::benchmark::internal::Register(new ::benchmark::internal::Benchmark(#fn, fn))
