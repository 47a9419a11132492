// Settings getters and setters of every kind against the registry calls
// each one makes, written out by hand; and the cost of one getter and one
// setter as the store fills up with printers.
#include "support.h"

#include "settings/settings.h"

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

// ReadSetting's calls: open the group key, ask the size, read, close.
bool raw_read(const wstring& path, const WCHAR* value, void* buffer, DWORD capacity) {
  raw_resolve();
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  DWORD needed = 0, type = 0;
  bool ok = RegQueryValueExW(k, value, nullptr, &type, nullptr, &needed) == ERROR_SUCCESS && needed <= capacity &&
            RegQueryValueExW(k, value, nullptr, &type, static_cast<BYTE*>(buffer), &needed) == ERROR_SUCCESS;
  RegCloseKey(k);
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

// The writers': the root created or opened, the group key below it, the value.
bool raw_write(const wstring& below, const WCHAR* value, DWORD type, const void* data, DWORD bytes) {
  raw_resolve();
  HKEY root = nullptr, k = nullptr;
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

bool raw_write_text(const wstring& below, const WCHAR* value, const wstring& text) {
  return raw_write(below, value, REG_SZ, text.data(), static_cast<DWORD>(2 * text.size()));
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

template <class Fn>
void loop(benchmark::State& state, Fn fn) {
  bool ok = true;
  for (auto _ : state) ok &= fn();
  if (!ok) state.SkipWithError("a call failed");
}

// ---- Getters -----------------------------------------------------------------
void BM_SettingsGet_Text(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    WCHAR buf[260];
    DWORD size = sizeof buf;
    return GetPdfDocumentTitle(&p.record, buf, &size) == 1;
  });
}
void BM_Floor_SettingsGet_Text(benchmark::State& state) {
  Printer& p = printer();
  wstring path = p.full(p.pdf_below);
  loop(state, [&] {
    WCHAR buf[260];
    return raw_read(path, WSTR("Document Title"), buf, sizeof buf);
  });
}
void BM_SettingsGet_Password(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    WCHAR buf[64];
    DWORD size = sizeof buf;
    return GetPdfUserPassword(&p.record, buf, &size) == 1;
  });
}
void BM_Floor_SettingsGet_Password(benchmark::State& state) {
  Printer& p = printer();
  wstring path = p.full(p.pdf_below);
  loop(state, [&] {
    WCHAR buf[64];
    return raw_read(path, WSTR("Document User Password"), buf, sizeof buf);
  });
}
void BM_SettingsGet_Number(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    int32_t v = 0;
    return GetPdfJpegQuality(&p.record, &v) == 1 && v == 77;
  });
}
void BM_Floor_SettingsGet_Number(benchmark::State& state) {
  Printer& p = printer();
  wstring path = p.full(p.pdf_below);
  loop(state, [&] {
    WCHAR buf[8] = {0};
    return raw_read(path, WSTR("JPEG Quality"), buf, sizeof buf);
  });
}
void BM_SettingsGet_Switch(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return GetOpenOutputFolder(&p.record) == 1; });
}
void BM_Floor_SettingsGet_Switch(benchmark::State& state) {
  Printer& p = printer();
  wstring path = p.full(p.post_below);
  loop(state, [&] {
    WCHAR buf[8] = {0};
    return raw_read(path, WSTR("Open output folder"), buf, sizeof buf);
  });
}
void BM_SettingsGet_Dword(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] {
    DWORD v = 0;
    return GetDefaultSaveAsDword(&p.record, 0, &v) == 1 && v == 1234;
  });
}
void BM_Floor_SettingsGet_Dword(benchmark::State& state) {
  Printer& p = printer();
  wstring path = p.full(p.save_as_below);
  const WCHAR* value = SaveAsDwordValueName(0);
  loop(state, [&] {
    DWORD v = 0;
    return raw_read_dword(path, value, &v);
  });
}

// ---- Setters -----------------------------------------------------------------
void BM_SettingsSet_Text(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetPdfDocumentTitle(&p.record, WSTR("Quarterly report")) == 1; });
}
void BM_Floor_SettingsSet_Text(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return raw_write_text(p.pdf_below, WSTR("Document Title"), WSTR("Quarterly report")); });
}
void BM_SettingsSet_Password(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetPdfUserPassword(&p.record, WSTR("secret")) == 1; });
}
void BM_Floor_SettingsSet_Password(benchmark::State& state) {
  Printer& p = printer();
  wstring stored;
  for (WCHAR c : wstring(WSTR("secret"))) stored.push_back(XorScramble(c));
  loop(state, [&] { return raw_write_text(p.pdf_below, WSTR("Document User Password"), stored); });
}
void BM_SettingsSet_Number(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetPdfJpegQuality(&p.record, 77) == 1; });
}
void BM_Floor_SettingsSet_Number(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return raw_write_text(p.pdf_below, WSTR("JPEG Quality"), WSTR("77")); });
}
void BM_SettingsSet_Switch(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetOpenOutputFolder(&p.record, 1) == 1; });
}
void BM_Floor_SettingsSet_Switch(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return raw_write_text(p.post_below, WSTR("Open output folder"), WSTR("Yes")); });
}
void BM_SettingsSet_Dword(benchmark::State& state) {
  Printer& p = printer();
  loop(state, [&] { return SetDefaultSaveAsDword(&p.record, 0, 1234) == 1; });
}
void BM_Floor_SettingsSet_Dword(benchmark::State& state) {
  Printer& p = printer();
  const WCHAR* value = SaveAsDwordValueName(0);
  DWORD v = 1234;
  loop(state, [&] { return raw_write(p.save_as_below, value, REG_DWORD, &v, 4); });
}

#define PRN_SETTINGS_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMicrosecond)->UseRealTime()
PRN_SETTINGS_BENCH(BM_SettingsGet_Text);
PRN_SETTINGS_BENCH(BM_Floor_SettingsGet_Text);
PRN_SETTINGS_BENCH(BM_SettingsGet_Password);
PRN_SETTINGS_BENCH(BM_Floor_SettingsGet_Password);
PRN_SETTINGS_BENCH(BM_SettingsGet_Number);
PRN_SETTINGS_BENCH(BM_Floor_SettingsGet_Number);
PRN_SETTINGS_BENCH(BM_SettingsGet_Switch);
PRN_SETTINGS_BENCH(BM_Floor_SettingsGet_Switch);
PRN_SETTINGS_BENCH(BM_SettingsGet_Dword);
PRN_SETTINGS_BENCH(BM_Floor_SettingsGet_Dword);
PRN_SETTINGS_BENCH(BM_SettingsSet_Text);
PRN_SETTINGS_BENCH(BM_Floor_SettingsSet_Text);
PRN_SETTINGS_BENCH(BM_SettingsSet_Password);
PRN_SETTINGS_BENCH(BM_Floor_SettingsSet_Password);
PRN_SETTINGS_BENCH(BM_SettingsSet_Number);
PRN_SETTINGS_BENCH(BM_Floor_SettingsSet_Number);
PRN_SETTINGS_BENCH(BM_SettingsSet_Switch);
PRN_SETTINGS_BENCH(BM_Floor_SettingsSet_Switch);
PRN_SETTINGS_BENCH(BM_SettingsSet_Dword);
PRN_SETTINGS_BENCH(BM_Floor_SettingsSet_Dword);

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

// range(0): printers in the store; range(1): 0 the getter, 1 the setter.
void BM_ScaleSettings(benchmark::State& state) {
  if (!fill_store(state.range(0))) return state.SkipWithError("could not fill the store");
  Printer p(scale_printer(state.range(0) / 2));
  if (state.range(1) == 0) {
    loop(state, [&] {
      int32_t v = 0;
      return GetPdfJpegQuality(&p.record, &v) == 1 && v == 85;
    });
  } else {
    loop(state, [&] { return SetPdfJpegQuality(&p.record, 85) == 1; });
  }
  state.counters["printers"] = static_cast<double>(g_printers);
}
BENCHMARK(BM_ScaleSettings)
    ->Args({10, 0})->Args({10, 1})
    ->Args({1000, 0})->Args({1000, 1})
    ->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace prn::bench
