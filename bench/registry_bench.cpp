// The registry calls themselves, for the native store against Wine's: the
// same source built for both legs.
#include "support.h"

namespace prn::bench {
namespace {

const wstring kBase = WSTR("SOFTWARE\\Quorvane Software LLC\\") + unique_name("os");
const wstring kThreeLevels = kBase + WSTR("\\Level Two\\Level Three");

HKEY open_test_key() {
  static HKEY key = [] {
    HKEY k = nullptr;
    WCHAR no_class[1] = {0};
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kThreeLevels.c_str(), 0, no_class, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return static_cast<HKEY>(nullptr);
    const WCHAR text[] = WSTR("0123456789");
    RegSetValueExW(k, WSTR("Text"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 20);
    return k;
  }();
  return key;
}

// RegSetValueExW of a 10-character REG_SZ on an open key.
void BM_Os_RegSet(benchmark::State& state) {
  HKEY k = open_test_key();
  if (!k) return state.SkipWithError("no key");
  const WCHAR text[] = WSTR("9876543210");
  for (auto _ : state)
    if (RegSetValueExW(k, WSTR("Text"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 20) != ERROR_SUCCESS)
      return state.SkipWithError("RegSetValueExW failed");
}

// RegQueryValueExW of that value on an open key.
void BM_Os_RegQuery(benchmark::State& state) {
  HKEY k = open_test_key();
  if (!k) return state.SkipWithError("no key");
  for (auto _ : state) {
    WCHAR buf[16];
    DWORD n = sizeof buf;
    if (RegQueryValueExW(k, WSTR("Text"), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n) != ERROR_SUCCESS)
      return state.SkipWithError("RegQueryValueExW failed");
  }
}

// Open a key three levels below the settings root, query, close.
void BM_Os_RegOpenQueryClose(benchmark::State& state) {
  if (!open_test_key()) return state.SkipWithError("no key");
  for (auto _ : state) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kThreeLevels.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
      return state.SkipWithError("RegOpenKeyExW failed");
    WCHAR buf[16];
    DWORD n = sizeof buf;
    RegQueryValueExW(k, WSTR("Text"), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n);
    RegCloseKey(k);
  }
}

BENCHMARK(BM_Os_RegSet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Os_RegQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Os_RegOpenQueryClose)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace prn::bench
