// The runner behind harness/benchmark/benchmark.h: iteration counts grown
// until a run lasts the minimum time, repetitions (optionally interleaved at
// random), a console table and a JSON file in the formats of Google Benchmark.
// Built for the Windows leg only; the native leg has the real library.
#include "benchmark/benchmark.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <windows.h>

namespace benchmark {
namespace {

// FILETIME holds 100 ns ticks in two 32-bit halves, hence the shift and the factor 1e-7: 156250
// ticks are 0.015625 s. Kernel and user time of the calling thread are added, so work a benchmark
// gives to other threads is not in the CPU figure. A failed query yields 0.
double thread_cpu_seconds() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](FILETIME t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}

struct Options {
  std::string filter = ".";
  std::string out;
  std::string format = "console";
  int repetitions = 1;
  double min_time = 0.5;
  bool interleave = false;
  bool list = false;
};
Options g_options;

// A static inside the function is built on the first call, so registrations made by static
// initializers in other source files find it ready, whatever order they run in. It owns the
// benchmarks until exit.
std::vector<std::unique_ptr<internal::Benchmark>>& registry() {
  static std::vector<std::unique_ptr<internal::Benchmark>> all;
  return all;
}

// One row of output: a single repetition, or the median over several when aggregate is set. A rate
// of 0 means none was given, and both writers leave it out.
struct Run {
  std::string name;
  int family = 0, instance = 0, repetitions = 1, repetition = 0;
  IterationCount iterations = 0;
  double real = 0, cpu = 0;  // per iteration, in the unit
  TimeUnit unit = kNanosecond;
  double items_rate = 0, bytes_rate = 0;
  UserCounters counters;
  std::string label, error;
  bool aggregate = false;
  std::string aggregate_name;
};

const char* unit_name(TimeUnit u) {
  switch (u) {
    case kMicrosecond: return "us";
    case kMillisecond: return "ms";
    case kSecond: return "s";
    default: return "ns";
  }
}
// Units in one second, the factor that turns measured seconds into the benchmark's unit.
double unit_scale(TimeUnit u) {
  switch (u) {
    case kMicrosecond: return 1e6;
    case kMillisecond: return 1e3;
    case kSecond: return 1;
    default: return 1e9;
  }
}

// One benchmark with one set of arguments. The family pointer is borrowed from the registry.
struct Instance {
  internal::Benchmark* family;
  int family_index, instance_index;
  std::vector<int64_t> args;
  std::string name;
};

// Calls the function with a fresh State for each attempt and a larger count each time, and reports
// the last attempt alone. The function's setup code therefore runs once per attempt. A fixed
// iteration count gives exactly one attempt.
Run run_once(const Instance& in, int repetition, int repetitions) {
  internal::Benchmark& b = *in.family;
  double min_time = b.min_time_ > 0 ? b.min_time_ : g_options.min_time;
  IterationCount n = b.iterations_ > 0 ? b.iterations_ : 1;
  for (;;) {
    State state(n, in.args);
    b.fn_(state);
    // The clock that decides whether the run was long enough, and that the rates are divided by:
    // manual time goes before real time, and CPU time is the default.
    double seconds = b.manual_time_ ? state.manual_seconds() : b.real_time_ ? state.real_seconds() : state.cpu_seconds();
    // An error has to end the search, since a skipped loop gathers no time. The limit of
    // 1000000000 ends it for a body too quick to measure.
    bool enough = b.iterations_ > 0 || state.error_occurred() || seconds >= min_time || n >= 1000000000;
    if (enough) {
      Run r;
      r.name = in.name;
      r.family = in.family_index;
      r.instance = in.instance_index;
      r.repetitions = repetitions;
      r.repetition = repetition;
      r.iterations = n;
      r.unit = b.unit_;
      double real = b.manual_time_ ? state.manual_seconds() : state.real_seconds();
      // Example: 1000000 iterations in nanoseconds give 1e9 / 1e6 = 1000, so 0.7 s becomes 700 ns
      // per iteration.
      double per = n > 0 ? unit_scale(b.unit_) / static_cast<double>(n) : 0;
      r.real = real * per;
      r.cpu = state.cpu_seconds() * per;
      // Items and bytes are totals for the whole attempt, so they are divided by its total seconds
      // and not by the iteration count.
      if (seconds > 0) {
        r.items_rate = static_cast<double>(state.items()) / seconds;
        r.bytes_rate = static_cast<double>(state.bytes()) / seconds;
      }
      r.counters = state.counters;
      r.label = state.label();
      r.error = state.error();
      return r;
    }
    // Aims 40% past the minimum so that the next attempt is likely to suffice. With a minimum of
    // 0.5 s, 1000 iterations in 0.1 s give a factor of 7, so about 7000 next; 0.01 s would give
    // 70, held to 10 because so short a time predicts badly. No measured time also gives 10.
    double multiplier = seconds > 0 ? min_time * 1.4 / seconds : 10;
    multiplier = std::min(10.0, std::max(multiplier, 1.0));
    IterationCount next = static_cast<IterationCount>(std::ceil(static_cast<double>(n) * multiplier));
    n = std::max(next, n + 1);
  }
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // not numbered
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// JSON has no infinity or NaN, so those become 0. Seventeen digits let a reader recover the same
// double, at the price of 0.1 appearing as 0.10000000000000001, also in a benchmark name with a
// minimum time.
std::string number(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The call takes the buffer size in n and leaves the name's length there, without the terminator.
// Failure gives an empty name.
std::string host_name() {
  char buf[256];
  DWORD n = sizeof buf;
  return GetComputerNameA(buf, &n) ? std::string(buf, n) : "";
}

void write_json(std::ostream& os, const std::vector<Run>& runs, const char* executable) {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  os << "{\n  \"context\": {\n";
  os << "    \"date\": \"" << date << "\",\n";
  os << "    \"host_name\": \"" << json_escape(host_name()) << "\",\n";
  os << "    \"executable\": \"" << json_escape(executable) << "\",\n";
  os << "    \"num_cpus\": " << std::thread::hardware_concurrency() << ",\n";
  os << "    \"mhz_per_cpu\": 0,\n    \"cpu_scaling_enabled\": false,\n";
  os << "    \"caches\": [],\n    \"library_build_type\": \"release\"\n  },\n";
  os << "  \"benchmarks\": [";
  for (size_t i = 0; i < runs.size(); i++) {
    const Run& r = runs[i];
    // The separator goes before each entry but the first, so the list has no trailing comma, which
    // JSON forbids.
    os << (i ? ",\n" : "\n") << "    {\n";
    os << "      \"name\": \"" << json_escape(r.aggregate ? r.name + "_" + r.aggregate_name : r.name) << "\",\n";
    os << "      \"family_index\": " << r.family << ",\n";
    os << "      \"per_family_instance_index\": " << r.instance << ",\n";
    os << "      \"run_name\": \"" << json_escape(r.name) << "\",\n";
    os << "      \"run_type\": \"" << (r.aggregate ? "aggregate" : "iteration") << "\",\n";
    os << "      \"repetitions\": " << r.repetitions << ",\n";
    if (r.aggregate) {
      os << "      \"threads\": 1,\n      \"aggregate_name\": \"" << r.aggregate_name << "\",\n";
      os << "      \"aggregate_unit\": \"time\",\n";
    } else {
      os << "      \"repetition_index\": " << r.repetition << ",\n      \"threads\": 1,\n";
    }
    if (!r.error.empty()) {
      os << "      \"error_occurred\": true,\n      \"error_message\": \"" << json_escape(r.error) << "\",\n";
    }
    os << "      \"iterations\": " << r.iterations << ",\n";
    os << "      \"real_time\": " << number(r.real) << ",\n";
    os << "      \"cpu_time\": " << number(r.cpu) << ",\n";
    // Written without a comma, because each optional field after it brings its own.
    os << "      \"time_unit\": \"" << unit_name(r.unit) << "\"";
    if (r.bytes_rate > 0) os << ",\n      \"bytes_per_second\": " << number(r.bytes_rate);
    if (r.items_rate > 0) os << ",\n      \"items_per_second\": " << number(r.items_rate);
    if (!r.label.empty()) os << ",\n      \"label\": \"" << json_escape(r.label) << "\"";
    for (const auto& [k, v] : r.counters) os << ",\n      \"" << json_escape(k) << "\": " << number(v.value);
    os << "\n    }";
  }
  os << "\n  ]\n}\n";
}

void print_console_header() {
  std::printf("%-60s %15s %15s %12s\n", "Benchmark", "Time", "CPU", "Iterations");
  // 105 is the width of the columns above: 60 + 15 + 15 + 12 and three spaces. The rows below add
  // up to the same.
  std::printf("%s\n", std::string(105, '-').c_str());
}

void print_console(const Run& r) {
  std::string name = r.aggregate ? r.name + "_" + r.aggregate_name : r.name;
  if (!r.error.empty()) {
    std::printf("%-60s ERROR OCCURRED: '%s'\n", name.c_str(), r.error.c_str());
  } else {
    std::printf("%-60s %12.4g %-2s %12.4g %-2s %12lld", name.c_str(), r.real, unit_name(r.unit), r.cpu,
                unit_name(r.unit), static_cast<long long>(r.iterations));
    for (const auto& [k, v] : r.counters) std::printf(" %s=%.4g", k.c_str(), v.value);
    if (r.items_rate > 0) std::printf(" items_per_second=%.4g/s", r.items_rate);
    if (r.bytes_rate > 0) std::printf(" bytes_per_second=%.4g/s", r.bytes_rate);
    if (!r.label.empty()) std::printf(" %s", r.label.c_str());
    std::printf("\n");
  }
  // Flushed per row so that progress shows at once even when the output goes to a pipe or file.
  std::fflush(stdout);
}

// Copies the first repetition for its name, unit and iteration count, so reps must not be empty.
// Each figure gets its own median, so the real and CPU times may come from different repetitions.
Run median_of(const std::vector<Run>& reps) {
  Run m = reps.front();
  m.aggregate = true;
  m.aggregate_name = "median";
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const Run& r : reps) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    size_t k = v.size() / 2;
    // An odd count takes the middle value, an even one the mean of the middle two: 1, 2, 4, 10
    // gives k = 2 and (2 + 4) / 2 = 3.
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
  };
  m.real = med([](const Run& r) { return r.real; });
  m.cpu = med([](const Run& r) { return r.cpu; });
  m.items_rate = med([](const Run& r) { return r.items_rate; });
  m.bytes_rate = med([](const Run& r) { return r.bytes_rate; });
  for (auto& [k, v] : m.counters) {
    // Copied to a plain variable because a lambda cannot capture a structured binding before
    // C++20.
    const std::string key = k;
    v.value = med([&](const Run& r) {
      auto it = r.counters.find(key);
      return it == r.counters.end() ? 0.0 : it->second.value;
    });
  }
  return m;
}

const char* g_executable = "";

// Accepts "name=value" or the bare name, which counts as "true". The character after the name must
// be '=' or the end, so "--benchmark_out" does not match "--benchmark_out_format=json". The value
// is left alone when nothing matches.
bool flag(const char* arg, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  if (arg[n] == 0) {
    *value = "true";
    return true;
  }
  return false;
}

bool truthy(const std::string& v) { return v == "true" || v == "1" || v == "yes"; }

}  // namespace

void State::start() {
  started_ = true;
  real_start_ = std::chrono::steady_clock::now();
  cpu_start_ = thread_cpu_seconds();
}

// Reached from the loop's last test, and again if KeepRunning is called after the end; the
// finished_ check keeps the time from being added twice. When paused, the last interval has
// already been added.
void State::finish() {
  if (finished_ || !started_) return;
  finished_ = true;
  if (!paused_) {
    real_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start_).count();
    cpu_seconds_ += thread_cpu_seconds() - cpu_start_;
  }
}

// Closes the running interval by adding it to the totals. The loop must have started, since the
// start points are not set before that.
void State::PauseTiming() {
  if (paused_) return;
  real_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start_).count();
  cpu_seconds_ += thread_cpu_seconds() - cpu_start_;
  paused_ = true;
}

// Opens a new interval, so the paused time is never counted. Without the check, a call with no
// pause before it would drop the time since the last start.
void State::ResumeTiming() {
  if (!paused_) return;
  paused_ = false;
  real_start_ = std::chrono::steady_clock::now();
  cpu_start_ = thread_cpu_seconds();
}

// Takes ownership of b. The returned pointer stays valid as the registry grows, because the vector
// moves the owning pointers and not the benchmarks.
internal::Benchmark* internal::Register(Benchmark* b) {
  registry().emplace_back(b);
  return b;
}

// Removes the flags it knows by moving the others forward over them, and shortens argc to match.
// What remains is for ReportUnrecognizedArguments, which must therefore run afterwards. A repeated
// flag overwrites the earlier value.
void Initialize(int* argc, char** argv) {
  g_executable = *argc > 0 ? argv[0] : "";
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    std::string v;
    const char* a = argv[i];
    if (flag(a, "--benchmark_filter", &v)) g_options.filter = v;
    else if (flag(a, "--benchmark_out_format", &v)) {}  // json is the only one written
    else if (flag(a, "--benchmark_out", &v)) g_options.out = v;
    else if (flag(a, "--benchmark_format", &v)) g_options.format = v;
    else if (flag(a, "--benchmark_repetitions", &v)) g_options.repetitions = std::max(1, std::atoi(v.c_str()));
    else if (flag(a, "--benchmark_min_time", &v)) g_options.min_time = std::atof(v.c_str());
    else if (flag(a, "--benchmark_enable_random_interleaving", &v)) g_options.interleave = truthy(v);
    else if (flag(a, "--benchmark_list_tests", &v)) g_options.list = truthy(v);
    else argv[kept++] = argv[i];
  }
  *argc = kept;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; i++) std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[i]);
  return argc > 1;
}

// Expands the benchmarks into named instances, then lists or runs them. Returns the number of
// instances, not of runs. An invalid filter pattern makes std::regex throw.
size_t RunSpecifiedBenchmarks() {
  bool negative = !g_options.filter.empty() && g_options.filter[0] == '-';
  std::regex filter(negative ? g_options.filter.substr(1) : g_options.filter);
  std::vector<Instance> instances;
  int family_index = 0;
  for (auto& b : registry()) {
    std::vector<std::vector<int64_t>> arg_sets = b->args_;
    // A benchmark without arguments gets one empty set, or it would have no instance at all.
    if (arg_sets.empty()) arg_sets.push_back({});
    bool any = false;
    int instance_index = 0;
    for (auto& args : arg_sets) {
      std::string name = b->name_;
      for (int64_t a : args) name += "/" + std::to_string(a);
      if (b->min_time_ > 0) name += "/min_time:" + number(b->min_time_);
      if (b->iterations_ > 0) name += "/iterations:" + std::to_string(b->iterations_);
      if (b->repetitions_ > 0) name += "/repeats:" + std::to_string(b->repetitions_);
      if (b->manual_time_) name += "/manual_time";
      else if (b->real_time_) name += "/real_time";
      // A plain filter skips names that do not match (false == false), a negated one skips those
      // that do (true == true). The name already has its suffixes here, as in "BM_X/16/real_time",
      // so a filter can select on them.
      if (std::regex_search(name, filter) == negative) continue;
      instances.push_back({b.get(), family_index, instance_index++, args, name});
      any = true;
    }
    // Families with no selected instance use up no index, so the indexes in the output have no
    // gaps.
    if (any) family_index++;
  }
  if (g_options.list) {
    for (auto& in : instances) std::printf("%s\n", in.name.c_str());
    return instances.size();
  }

  // One entry per (instance, repetition), shuffled when interleaving.
  std::vector<std::pair<size_t, int>> order;
  for (size_t i = 0; i < instances.size(); i++) {
    int reps = instances[i].family->repetitions_ > 0 ? instances[i].family->repetitions_ : g_options.repetitions;
    for (int r = 0; r < reps; r++) order.push_back({i, r});
  }
  // Spreads each instance's repetitions over the whole session, so that a slow drift of the
  // machine does not fall on one benchmark alone. The seed differs between sessions.
  if (g_options.interleave) std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device{}()));

  // With JSON on standard output, console rows would spoil the document, so they are held back.
  bool console = g_options.format != "json";
  if (console) print_console_header();
  std::vector<std::vector<Run>> by_instance(instances.size());
  for (auto [i, r] : order) {
    int reps = instances[i].family->repetitions_ > 0 ? instances[i].family->repetitions_ : g_options.repetitions;
    Run run = run_once(instances[i], r, reps);
    if (console) print_console(run);
    by_instance[i].push_back(run);
  }
  std::vector<Run> all;
  for (size_t i = 0; i < instances.size(); i++) {
    // Shuffled repetitions arrive in any order; sorting also puts repetition 0 in front, which
    // median_of copies from.
    std::sort(by_instance[i].begin(), by_instance[i].end(),
              [](const Run& a, const Run& b) { return a.repetition < b.repetition; });
    for (auto& run : by_instance[i]) all.push_back(run);
    if (by_instance[i].size() > 1 && by_instance[i].front().error.empty()) {
      Run m = median_of(by_instance[i]);
      if (console) print_console(m);
      all.push_back(m);
    }
  }
  if (!console) write_json(std::cout, all, g_executable);
  // The file is written in addition to standard output, and as JSON whatever the console format.
  if (!g_options.out.empty()) {
    std::ofstream f(g_options.out);
    write_json(f, all, g_executable);
  }
  return instances.size();
}

void Shutdown() {}

}  // namespace benchmark
