// Settings getters and setters of every kind against the registry calls
// each one makes, written out by hand; and the cost of one getter and one
// setter as the store fills up with printers.
#include "support.h"

#include "settings/settings.h"

#include <chrono>
#include <cstring>

namespace prn::bench {
namespace {

const wstring kRoot = WSTR("SOFTWARE\\Quorvane Software LLC");
// The records below carry printer ID 0 and no map entry for it: the key name
// comes from dmDeviceName after one failed open of the map entry.
const wstring kMapEntry = kRoot + WSTR("\\PrinterIDs\\0");

void name_printer(DriverDevMode& r, const wstring& name) {
  std::memset(&r, 0, sizeof r);
  for (size_t i = 0; i < name.size() && i < 31; i++) {
    r.bytes[2 * i] = static_cast<unsigned char>(name[i]);
    r.bytes[2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
  }
}

// What ResolvePrinterKeyName asks the registry.
void raw_resolve() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kMapEntry.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
    WCHAR name[260];
    DWORD n = sizeof name;
    RegQueryValueExW(k, WSTR("Printer name"), nullptr, nullptr, reinterpret_cast<BYTE*>(name), &n);
    RegCloseKey(k);
  }
}

// ReadSetting's calls: open the group key, read into a buffer of its own
// (one query for a value that fits it), copy what fits the caller's, close.
bool raw_read(const wstring& path, const WCHAR* value, void* buffer, DWORD capacity) {
  raw_resolve();
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  BYTE local[1024];
  DWORD got = sizeof local, type = 0;
  bool ok = RegQueryValueExW(k, value, nullptr, &type, local, &got) == ERROR_SUCCESS && got <= capacity;
  RegCloseKey(k);
  if (ok) std::memcpy(buffer, local, got);
  return ok;
}

// ReadDwordSetting's: open, one read of 4 bytes, close.
bool raw_read_dword(const wstring& path, const WCHAR* value, DWORD* out) {
  raw_resolve();
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  DWORD n = 4;
  bool ok = RegQueryValueExW(k, value, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &n) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

// The writers': the group key opened (created below the root when it is
// missing), the value.
bool raw_write(const wstring& below, const wstring& full, const WCHAR* value, DWORD type, const void* data,
               DWORD bytes) {
  raw_resolve();
  HKEY root = nullptr, k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
    bool ok = RegSetValueExW(k, value, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
  WCHAR no_class[1] = {0};
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRoot.c_str(), 0, no_class, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &root, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegCreateKeyW(root, below.c_str(), &k) == ERROR_SUCCESS;
  if (ok) {
    ok = RegSetValueExW(k, value, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
    RegCloseKey(k);
  }
  RegCloseKey(root);
  return ok;
}

bool raw_write_text(const wstring& below, const wstring& full, const WCHAR* value, const wstring& text) {
  return raw_write(below, full, value, REG_SZ, text.data(), static_cast<DWORD>(2 * text.size()));
}

struct Printer {
  DriverDevMode record;
  wstring name;
  wstring pdf_below, post_below, save_as_below;
  explicit Printer(const wstring& n) : name(n) {
    name_printer(record, n);
    pdf_below = name + WSTR("\\Pdf Settings");
    post_below = name + WSTR("\\Post Print Settings");
    save_as_below = name + WSTR("\\Save As Option Settings\\Default Settings");
  }
  wstring full(const wstring& below) const { return kRoot + WSTR("\\") + below; }
};

Printer& printer() {
  static Printer p(unique_name("settings"));
  static bool written = [] {
    // Values the getters find: each read goes all the way.
    SetPdfDocumentTitle(&p.record, WSTR("Quarterly report"));
    SetPdfUserPassword(&p.record, WSTR("secret"));
    SetPdfJpegQuality(&p.record, 77);
    SetOpenOutputFolder(&p.record, 1);
    SetDefaultSaveAsDword(&p.record, 0, 1234);
    return true;
  }();
  (void)written;
  return p;
}

// Runs the operation, then once more with the seam counting: the counter
// "calls" is how many platform calls one operation makes (our operations go
// through the seam; the floors call the system directly and count 0).
template <class Fn>
void loop(benchmark::State& state, Fn fn) {
  bool ok = true;
  for (auto _ : state) ok &= fn();
  if (!ok) return state.SkipWithError("a call failed");
  os::seam::count_calls();
  fn();
  state.counters["calls"] = static_cast<double>(os::seam::calls_seen());
  os::seam::disarm();
}

// ---- Ours ---------------------------------------------------------------------
template <int (*Get)(const DriverDevMode*, WCHAR*, DWORD*)>
void text_getter(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    WCHAR buf[260];
    DWORD size = sizeof buf;
    return Get(&p.record, buf, &size) == 1;
  });
}
template <int (*Set)(const DriverDevMode*, const WCHAR*)>
void text_setter(benchmark::State& state, const WCHAR* text) {
  Printer& p = printer();
  loop(state, [&] { return Set(&p.record, text) == 1; });
}

void BM_SettingsGet_Number(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    int32_t v = 0;
    return GetPdfJpegQuality(&p.record, &v) == 1 && v == 77;
  });
}
void BM_SettingsGet_Switch(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return GetOpenOutputFolder(&p.record) == 1; });
}
void BM_SettingsGet_Dword(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    DWORD v = 0;
    return GetDefaultSaveAsDword(&p.record, 0, &v) == 1 && v == 1234;
  });
}
void BM_SettingsSet_Number(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetPdfJpegQuality(&p.record, 77) == 1; });
}
void BM_SettingsSet_Switch(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetOpenOutputFolder(&p.record, 1) == 1; });
}
void BM_SettingsSet_Dword(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetDefaultSaveAsDword(&p.record, 0, 1234) == 1; });
}

// ---- Their floors: one row per kind ------------------------------------------------
enum class Group { pdf, post_print, save_as };
const wstring& below(const Printer& p, Group g) {
  return g == Group::pdf ? p.pdf_below : g == Group::post_print ? p.post_below : p.save_as_below;
}

struct Floor {
  const char* kind;
  Group group;
  const WCHAR* value;  // null: the first Save-As DWORD
  bool dword;
  DWORD capacity;      // what the getter reads into
  const WCHAR* stored; // what the setter writes (text kinds)
};
const Floor kFloors[] = {
    {"Text", Group::pdf, WSTR("Document Title"), false, 520, WSTR("Quarterly report")},
    {"Password", Group::pdf, WSTR("Document User Password"), false, 520, nullptr},
    {"Number", Group::pdf, WSTR("JPEG Quality"), false, 16, WSTR("77")},
    {"Switch", Group::post_print, WSTR("Open output folder"), false, 16, WSTR("Yes")},
    {"Dword", Group::save_as, nullptr, true, 4, nullptr},
};

void floor_get(benchmark::State& state, const Floor& f) {
  Printer& p = printer();
  wstring path = p.full(below(p, f.group));
  const WCHAR* value = f.value ? f.value : SaveAsDwordValueName(0);
  loop(state, [&] {
    WCHAR buf[260] = {0};
    DWORD v = 0;
    return f.dword ? raw_read_dword(path, value, &v) : raw_read(path, value, buf, f.capacity);
  });
}

void floor_set(benchmark::State& state, const Floor& f) {
  Printer& p = printer();
  const WCHAR* value = f.value ? f.value : SaveAsDwordValueName(0);
  wstring text;
  if (f.stored) {
    text = f.stored;
  } else {
    for (WCHAR c : wstring(WSTR("secret"))) text.push_back(XorScramble(c));  // the password's stored form
  }
  DWORD v = 1234;
  const wstring& group = below(p, f.group);
  const wstring full = p.full(group);
  loop(state, [&] {
    return f.dword ? raw_write(group, full, value, REG_DWORD, &v, 4) : raw_write_text(group, full, value, text);
  });
}

#define PRN_SETTINGS_BENCH(...) BENCHMARK(__VA_ARGS__)->Unit(benchmark::kMicrosecond)->UseRealTime()
[[maybe_unused]] const bool registered = [] {
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  add("BM_SettingsGet_Text", text_getter<GetPdfDocumentTitle>);
  add("BM_SettingsGet_Password", text_getter<GetPdfUserPassword>);
  add("BM_SettingsSet_Text", [](benchmark::State& s) { text_setter<SetPdfDocumentTitle>(s, WSTR("Quarterly report")); });
  add("BM_SettingsSet_Password", [](benchmark::State& s) { text_setter<SetPdfUserPassword>(s, WSTR("secret")); });
  for (const Floor& f : kFloors) {
    add(std::string("BM_Floor_SettingsGet_") + f.kind, [&f](benchmark::State& s) { floor_get(s, f); });
    add(std::string("BM_Floor_SettingsSet_") + f.kind, [&f](benchmark::State& s) { floor_set(s, f); });
  }
  return true;
}();
PRN_SETTINGS_BENCH(BM_SettingsGet_Number);
PRN_SETTINGS_BENCH(BM_SettingsGet_Switch);
PRN_SETTINGS_BENCH(BM_SettingsGet_Dword);
PRN_SETTINGS_BENCH(BM_SettingsSet_Number);
PRN_SETTINGS_BENCH(BM_SettingsSet_Switch);
PRN_SETTINGS_BENCH(BM_SettingsSet_Dword);

// ---- Scaling: the same getter and setter with N printers in the store -----------
// Printers are only ever added, so the sizes must run in ascending order
// (bench/run-all runs this family on its own, without interleaving).
int64_t g_printers = 0;
const wstring kScaleTag = unique_name("scale");

wstring scale_printer(int64_t i) { return kScaleTag + WSTR("-") + W(std::to_string(i)); }

bool fill_store(int64_t n) {
  WCHAR no_class[1] = {0};
  for (; g_printers < n; g_printers++) {
    wstring path = kRoot + WSTR("\\") + scale_printer(g_printers) + WSTR("\\Pdf Settings");
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, no_class, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &k, nullptr) != ERROR_SUCCESS)
      return false;
    bool ok = RegSetValueExW(k, WSTR("JPEG Quality"), 0, REG_SZ, reinterpret_cast<const BYTE*>(WSTR("85")), 4) ==
              ERROR_SUCCESS;
    RegCloseKey(k);
    if (!ok) return false;
  }
  return true;
}

// Right after a large fill, calls run up to 1.7x slower for a few seconds
// natively (100000 printers: 60-68 us for a while, 41.5 us over 12 s, 39 us
// with 10): the store, the file system and the caches are still catching
// up with the writes. The figure is the cost of a call in a store of that
// size, so the operation runs untimed until that has passed.
template <class Fn>
void settle(Fn fn) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) fn();
}

// range(0): printers in the store; range(1): 0 the getter, 1 the setter.
void BM_ScaleSettings(benchmark::State& state) {
  int64_t before = g_printers;
  if (!fill_store(state.range(0))) return state.SkipWithError("could not fill the store");
  Printer p(scale_printer(state.range(0) / 2));
  auto get = [&] {
    int32_t v = 0;
    return GetPdfJpegQuality(&p.record, &v) == 1 && v == 85;
  };
  auto set = [&] { return SetPdfJpegQuality(&p.record, 85) == 1; };
  if (g_printers != before) settle(get);
  if (state.range(1) == 0) loop(state, get);
  else loop(state, set);
  state.counters["printers"] = static_cast<double>(g_printers);
}
BENCHMARK(BM_ScaleSettings)
    ->Args({10, 0})->Args({10, 1})
    ->Args({1000, 0})->Args({1000, 1})
    ->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace prn::bench
