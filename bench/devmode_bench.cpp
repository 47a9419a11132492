// Device-mode accessors against a plain unaligned load or store of the same
// bytes, and against the same work behind a call that is not inlined. The
// record sits at an odd address, as a caller's buffer may.
#include "support.h"

#include "devmode/devmode.h"

#include <cstring>
#include <vector>

namespace prn::bench {
namespace {

DriverDevMode* odd_record() {
  static std::vector<unsigned char> storage(sizeof(DriverDevMode) + 1, 0);
  return reinterpret_cast<DriverDevMode*>(storage.data() + 1);
}

template <class T>
T load(const DriverDevMode* r, uint32_t offset) {
  T v;
  std::memcpy(&v, r->bytes + offset, sizeof v);
  return v;
}
template <class T>
void store(DriverDevMode* r, uint32_t offset, T v) {
  std::memcpy(r->bytes + offset, &v, sizeof v);
}

// One loop per shape, the same for an accessor and its floors: the record
// pointer (and the value) are opaque to the compiler, the result is kept.
template <auto Get>
void get_loop(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    auto v = Get(r);
    benchmark::DoNotOptimize(v);
  }
}
template <auto Set>
void set_value_loop(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  uint32_t v = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    Set(r, v);
    benchmark::ClobberMemory();
  }
}
template <auto Set>
void set_flag_loop(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    Set(r);
    benchmark::ClobberMemory();
  }
}

// Inlined into the loop: the bare load or store.
uint32_t inline_load(const DriverDevMode* r) { return load<uint32_t>(r, devmode::offset::ValueA3); }
void inline_store(DriverDevMode* r, uint32_t v) { store<uint32_t>(r, devmode::offset::ValueA3, v); }
int32_t inline_flag(const DriverDevMode* r) {
  return static_cast<int32_t>((load<uint32_t>(r, devmode::offset::FlagsA) >> 2) & 1);
}

// Behind a call that is not inlined, what any out-of-line accessor pays
// before it does anything, doing the accessor's own work: test the record
// pointer, then load, test a flag, replace a value out of range and store,
// or set a flag.
[[gnu::noinline]] uint32_t called_load(const DriverDevMode* r) {
  return r ? load<uint32_t>(r, devmode::offset::ValueA3) : 0;
}
[[gnu::noinline]] int32_t called_get_flag(const DriverDevMode* r) { return r ? inline_flag(r) : 1; }
[[gnu::noinline]] void called_store(DriverDevMode* r, uint32_t v) {
  if (r) store<uint32_t>(r, devmode::offset::ValueA3, v > 99 ? 99 : v);
}
// Each call reads the word the one before stored, on both sides alike;
// inlined in the loop, that chain alone measured how fast the host forwards
// a store to the next load (1.59 ns on one machine, 0.23 ns on another).
[[gnu::noinline]] void called_set_flag(DriverDevMode* r) {
  if (r) store<uint32_t>(r, devmode::offset::FlagsA, load<uint32_t>(r, devmode::offset::FlagsA) | 4u);
}

[[maybe_unused]] const bool registered = [] {
  auto add = [](const char* name, void (*fn)(benchmark::State&)) { benchmark::RegisterBenchmark(name, fn); };
  add("BM_DevmodeGet_Value", get_loop<GetValueA3>);
  add("BM_Floor_DevmodeGet_Value", get_loop<inline_load>);
  add("BM_Floor_DevmodeGet_ValueCall", get_loop<called_load>);
  add("BM_DevmodeSet_Value", set_value_loop<SetValueA3>);
  add("BM_Floor_DevmodeSet_Value", set_value_loop<inline_store>);
  add("BM_Floor_DevmodeSet_ValueCall", set_value_loop<called_store>);
  add("BM_DevmodeGet_Flag", get_loop<GetFlagA2>);
  add("BM_Floor_DevmodeGet_Flag", get_loop<inline_flag>);
  add("BM_Floor_DevmodeGet_FlagCall", get_loop<called_get_flag>);
  add("BM_DevmodeSet_Flag", set_flag_loop<SetFlagA2>);
  add("BM_Floor_DevmodeSet_Flag", set_flag_loop<called_set_flag>);
  return true;
}();

}  // namespace
}  // namespace prn::bench
