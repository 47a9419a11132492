// The settings operations under a fault seam, shared by the sweeps of the
// Win32 calls (settings_faults_test) and of the POSIX layer's own system
// calls (posix/syscall_faults_test): a getter answers what it would answer
// with nothing stored (or, when the failed call only fed a fallback, the
// stored value), a setter that says 0 has left the stored value as it was
// and one that says 1 has stored the new one, and no key is left open.
#pragma once

#include "faults.h"
#include "settings/fixture.h"
#include "settings/groups.h"

#include <algorithm>
#include <cstring>

namespace prn::test {

using settings::kSettingOperationCount;
using settings::kSettingOperations;
using settings::SettingKind;
using settings::SettingOperation;

// What a getter gave: its result and everything it wrote.
struct Answer {
  int result = -1;
  std::vector<uint8_t> out;
  bool operator==(const Answer&) const = default;
};
inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << "{result " << a.result << ", " << a.out.size() << " bytes:";
  for (size_t i = 0; i < a.out.size() && i < 24; i++) *os << ' ' << int(a.out[i]);
  *os << "}";
}

inline constexpr int32_t kSet = 3;    // Save-As set, Bates format
inline constexpr int32_t kEntry = 4;  // list entry

template <typename T>
inline std::vector<uint8_t> bytes_of(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Reads through the row's getter into marked buffers.
inline Answer read_back(const SettingOperation& op, const DriverDevMode* r) {
  Answer a;
  std::vector<WCHAR> text(64, 0x2323);
  auto with_text = [&](int result, uint32_t size) {
    a.result = result;
    a.out.assign(reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<uint8_t*>(text.data() + text.size()));
    auto s = bytes_of(size);
    a.out.insert(a.out.end(), s.begin(), s.end());
  };
  DWORD size = 126;
  switch (op.kind) {
    case SettingKind::text:
    case SettingKind::password:
    case SettingKind::program:
      with_text(op.get.text(r, text.data(), &size), size);
      break;
    case SettingKind::hex_password: {
      int32_t bytes = 128;
      with_text(op.get.hex_password(r, text.data(), &bytes), bytes);
      break;
    }
    case SettingKind::entry:
      with_text(op.get.entry(r, text.data(), &size, kEntry), size);
      break;
    case SettingKind::format_text: {
      DWORD capacity = 64;
      with_text(op.get.format_text(r, kSet, WSTR("Prefix"), text.data(), &capacity), capacity);
      break;
    }
    case SettingKind::set_text:
      with_text(op.get.set_text(r, kSet, text.data(), &size), size);
      break;
    case SettingKind::number: {
      int32_t v = 0x5A5A5A5A;
      a.result = op.get.number(r, &v);
      a.out = bytes_of(v);
      break;
    }
    case SettingKind::switch_:
      a.result = op.get.switch_(r);
      break;
    case SettingKind::dword: {
      DWORD v = 0x5A5A5A5A;
      a.result = op.get.dword(r, &v);
      a.out = bytes_of(v);
      break;
    }
    case SettingKind::set_dword: {
      DWORD v = 0x5A5A5A5A;
      a.result = op.get.set_dword(r, kSet, &v);
      a.out = bytes_of(v);
      break;
    }
  }
  return a;
}

// The two numbers a number or 4-byte row stores: the first two of these
// that its range takes.
inline int32_t g_numbers[2] = {1, 2};
inline void pick_numbers(const SettingOperation& op, const DriverDevMode* r) {
  int found = 0;
  for (int32_t n : {1, 2, 3, 0, 50, 100, -1, 11, 22, 300, 1000}) {
    int ok = op.kind == SettingKind::number ? op.set.number(r, n)
             : op.kind == SettingKind::dword ? op.set.dword(r, static_cast<DWORD>(n))
                                             : op.set.set_dword(r, kSet, static_cast<DWORD>(n));
    if (found < 2 && ok == 1) g_numbers[found++] = n;
  }
}

// Setters that write two values, one after the other: a failure of the
// second leaves the first written.
inline bool writes_two_values(const SettingOperation& op) {
  return std::string(op.group) == "Redirect" && std::string(op.name) == "FirstPrinter";
}

// Stores the first (0) or second (1) of two distinct values.
inline int store(const SettingOperation& op, const DriverDevMode* r, int which) {
  const WCHAR* text = which ? WSTR("bravo1") : WSTR("alpha");
  switch (op.kind) {
    case SettingKind::text:
    case SettingKind::password:
    case SettingKind::program:
    case SettingKind::hex_password:
      return op.set.text(r, text);
    case SettingKind::entry:
      return op.set.entry(r, text, kEntry);
    case SettingKind::format_text:
      return op.set.format_text(r, kSet, WSTR("Prefix"), text);
    case SettingKind::set_text:
      return op.set.set_text(r, kSet, text);
    case SettingKind::number:
      return op.set.number(r, g_numbers[which]);
    case SettingKind::switch_:
      return op.set.switch_(r, which ? 0 : 1);
    case SettingKind::dword:
      return op.set.dword(r, static_cast<DWORD>(g_numbers[which]));
    case SettingKind::set_dword:
      return op.set.set_dword(r, kSet, static_cast<DWORD>(g_numbers[which]));
  }
  return -1;
}


class SettingsFaults : public SettingsTest {
 protected:
  // Every operation that `take` accepts, getter and setter, with each call
  // the seam offers failing in turn.
  template <typename Seam>
  void sweep_operations(const Seam& seam, const char* report, bool (*take)(const SettingOperation&) = nullptr);
  // Deleting a Save-As set: gone when it says 1, there as it was when it says 0.
  template <typename Seam>
  void sweep_save_as_deletion(const Seam& seam, const char* report);
};

template <typename Seam>
void SettingsFaults::sweep_save_as_deletion(const Seam& seam, const char* report) {
  const OpenResources base = OpenResources::now();
  const wstring set_key = group_path(W("Save As Option Settings\\7"));
  long settled = seam.resources();
  int result = -1;
  faults::Tally tally{1};
  tally.runs = faults::sweep_calls(
      "DeleteSaveAsSet", [&] { ASSERT_EQ(1, SetSaveAsSetDword(record(), 0, 7, 42)); },
      [&] { result = DeleteSaveAsSet(record(), 7); },
      [&](bool faulted) {
        DWORD v = 0;
        if (result == 1) {
          EXPECT_FALSE(key_exists(set_key));
        } else {
          EXPECT_TRUE(faulted);
          EXPECT_EQ(1, GetSaveAsSetDword(record(), 0, 7, &v));
          EXPECT_EQ(v, 42u);
        }
        EXPECT_EQ(OpenResources::now(), base);
        if (!faulted) settled = std::max(settled, seam.resources());
        EXPECT_LE(seam.resources(), settled);
      },
      seam, &tally.sites);
  faults::report(report, tally);
  EXPECT_GT(tally.sites, 0);
}

template <typename Seam>
void SettingsFaults::sweep_operations(const Seam& seam, const char* report, bool (*take)(const SettingOperation&)) {
  // A printer with nothing stored: what every getter answers on a failure.
  DriverDevMode empty{};
  devmode::init_record(&empty);
  devmode::set_device_name(&empty, unique_name("empty").c_str());
  devmode::set_printer_id(&empty, -1 - process::self_id() % 100000);

  faults::Tally tally;
  const OpenResources base = OpenResources::now();
  // What the layer keeps open for later calls (the store's files, say)
  // settles in runs without a fault; a faulted run must not add to it.
  long extra = seam.resources();
  auto nothing_more_open = [&](bool faulted) {
    if (!faulted) extra = std::max(extra, seam.resources());
    EXPECT_LE(seam.resources(), extra);
  };
  for (uint32_t i = 0; i < kSettingOperationCount; i++) {
    const SettingOperation& op = kSettingOperations[i];
    if (take && !take(op)) continue;
    const std::string name = std::string(op.group) + "/" + op.name;
    if (op.kind == SettingKind::number || op.kind == SettingKind::dword || op.kind == SettingKind::set_dword)
      pick_numbers(op, record());
    const Answer missing = read_back(op, &empty);
    ASSERT_EQ(1, store(op, record(), 1)) << name;
    const Answer second = read_back(op, record());
    ASSERT_EQ(1, store(op, record(), 0)) << name;
    const Answer first = read_back(op, record());
    ASSERT_NE(first, second) << name << ": the two values read back apart";

    Answer got;
    tally.runs += faults::sweep_calls(
        name + " getter", [] {}, [&] { got = read_back(op, record()); },
        [&](bool faulted) {
          EXPECT_TRUE(got == first || got == missing) << ::testing::PrintToString(got);
          EXPECT_EQ(OpenResources::now(), base);
          nothing_more_open(faulted);
        },
        seam, &tally.sites);
    int result = -1;
    tally.runs += faults::sweep_calls(
        name + " setter", [&] { ASSERT_EQ(1, store(op, record(), 0)); }, [&] { result = store(op, record(), 1); },
        [&](bool faulted) {
          Answer now = read_back(op, record());
          if (result == 1) {
            EXPECT_EQ(now, second) << "said 1: the new value is stored";
          } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(faulted);
            if (!writes_two_values(op)) {
              EXPECT_EQ(now, first) << "said 0: the stored value is unchanged";
            }
          }
          EXPECT_EQ(OpenResources::now(), base);
          nothing_more_open(faulted);
        },
        seam, &tally.sites);
    tally.operations += 2;
    if (HasFatalFailure()) return;
  }
  faults::report(report, tally);
  EXPECT_GT(tally.sites, tally.operations);
}

}  // namespace prn::test
