// A record for the device-mode tests, and ways to see which bytes a call changed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "devmode/devmode.h"
#include "devmode/fields.h"

namespace prn::test {

// The record lies one byte into its buffer, so every accessor also runs on an
// odd address (UBSan catches any misaligned access), and it ends exactly at
// the end of the allocation (ASan catches any access past byte 6807).
class Record {
 public:
  Record() : buffer_(devmode::kRecordSize + 1, 0) {}

  DriverDevMode* get() { return reinterpret_cast<DriverDevMode*>(buffer_.data() + 1); }
  unsigned char* bytes() { return buffer_.data() + 1; }
  std::vector<unsigned char> snapshot() const { return {buffer_.begin() + 1, buffer_.end()}; }

  // Every byte random: whatever a call must leave alone holds something.
  void randomize(uint32_t seed) {
    std::mt19937 gen(seed);
    for (std::size_t i = 1; i < buffer_.size(); ++i) buffer_[i] = static_cast<unsigned char>(gen());
  }

  uint32_t load(uint32_t offset, uint32_t size) {
    uint32_t v = 0;
    for (uint32_t i = size; i-- > 0;) v = (v << 8) | bytes()[offset + i];
    return v;
  }
  void store(uint32_t offset, uint32_t size, uint32_t v) {
    for (uint32_t i = 0; i < size; ++i) bytes()[offset + i] = static_cast<unsigned char>(v >> (8 * i));
  }

 private:
  std::vector<unsigned char> buffer_;
};

struct Range {
  uint32_t offset, size;
  bool holds(uint32_t at) const { return at >= offset && at < offset + size; }
};

// Offsets at which `after` differs from `before` outside the allowed ranges,
// as text for a failure message; empty when none.
inline std::string changed_outside(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                                   std::initializer_list<Range> allowed) {
  std::string out;
  for (uint32_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    bool ok = false;
    for (const Range& r : allowed) ok = ok || r.holds(i);
    if (!ok) out += (out.empty() ? "" : ",") + std::to_string(i);
  }
  return out;
}

// A text's code units read from anywhere (field pointers may be odd).
inline std::basic_string<WCHAR> read_text(const WCHAR* text, uint32_t max_units) {
  std::basic_string<WCHAR> s;
  for (uint32_t i = 0; i < max_units; ++i) {
    const WCHAR c = devmode::text_unit(text, i);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

inline const devmode::Field& field(const char* name) {
  const devmode::Field* f = devmode::find_field(name);
  if (!f) throw std::runtime_error(std::string("no field ") + name);
  return *f;
}

}  // namespace prn::test
