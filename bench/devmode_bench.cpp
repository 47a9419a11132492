// Device-mode accessors against a plain unaligned load or store of the same
// bytes. The record sits at an odd address, as a caller's buffer may.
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

void BM_DevmodeGet_Value(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    uint32_t v = GetValueA3(r);
    benchmark::DoNotOptimize(v);
  }
}
void BM_Floor_DevmodeGet_Value(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    uint32_t v = load<uint32_t>(r, devmode::offset::ValueA3);
    benchmark::DoNotOptimize(v);
  }
}
void BM_DevmodeSet_Value(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  uint32_t v = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    SetValueA3(r, v);
    benchmark::ClobberMemory();
  }
}
void BM_Floor_DevmodeSet_Value(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  uint32_t v = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    store<uint32_t>(r, devmode::offset::ValueA3, v);
    benchmark::ClobberMemory();
  }
}
// The same load behind a call that is not inlined: what any out-of-line
// accessor pays before it does anything.
[[gnu::noinline]] uint32_t called_load(const DriverDevMode* r) {
  return r ? load<uint32_t>(r, devmode::offset::ValueA3) : 0;
}
void BM_Floor_DevmodeGet_ValueCall(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    uint32_t v = called_load(r);
    benchmark::DoNotOptimize(v);
  }
}
// SetValueA3's work behind a call: test the pointer, replace a value out of
// range, store the word.
[[gnu::noinline]] void called_store(DriverDevMode* r, uint32_t v) {
  if (r) store<uint32_t>(r, devmode::offset::ValueA3, v > 99 ? 99 : v);
}
void BM_Floor_DevmodeSet_ValueCall(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  uint32_t v = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    called_store(r, v);
    benchmark::ClobberMemory();
  }
}
void BM_DevmodeGet_Flag(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    int32_t v = GetFlagA2(r);
    benchmark::DoNotOptimize(v);
  }
}
void BM_Floor_DevmodeGet_Flag(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    int32_t v = (load<uint32_t>(r, devmode::offset::FlagsA) >> 2) & 1;
    benchmark::DoNotOptimize(v);
  }
}
[[gnu::noinline]] int32_t called_get_flag(const DriverDevMode* r) {
  return r ? static_cast<int32_t>((load<uint32_t>(r, devmode::offset::FlagsA) >> 2) & 1) : 1;
}
void BM_Floor_DevmodeGet_FlagCall(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    int32_t v = called_get_flag(r);
    benchmark::DoNotOptimize(v);
  }
}
void BM_DevmodeSet_Flag(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    SetFlagA2(r);
    benchmark::ClobberMemory();
  }
}
// What SetFlagA2 does, behind a call as any out-of-line accessor is: test
// the record pointer, load the flag word, set the bit, store the word. Each
// call reads the word the one before stored, on both sides alike; inlined in
// the loop, that chain alone measured how fast the host forwards a store to
// the next load (1.59 ns on one machine, 0.23 ns on another).
[[gnu::noinline]] void called_set_flag(DriverDevMode* r) {
  if (r) store<uint32_t>(r, devmode::offset::FlagsA, load<uint32_t>(r, devmode::offset::FlagsA) | 4u);
}
void BM_Floor_DevmodeSet_Flag(benchmark::State& state) {
  DriverDevMode* r = odd_record();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    called_set_flag(r);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_DevmodeGet_Value);
BENCHMARK(BM_Floor_DevmodeGet_Value);
BENCHMARK(BM_Floor_DevmodeGet_ValueCall);
BENCHMARK(BM_DevmodeSet_Value);
BENCHMARK(BM_Floor_DevmodeSet_Value);
BENCHMARK(BM_Floor_DevmodeSet_ValueCall);
BENCHMARK(BM_DevmodeGet_Flag);
BENCHMARK(BM_Floor_DevmodeGet_Flag);
BENCHMARK(BM_Floor_DevmodeGet_FlagCall);
BENCHMARK(BM_DevmodeSet_Flag);
BENCHMARK(BM_Floor_DevmodeSet_Flag);

}  // namespace
}  // namespace prn::bench
