// Small bounded helpers for UTF-16 text, shared by every settings unit.
//
// The settings code links into a DLL without a C runtime, so these replace
// wcslen, wsprintf, _wtoi and friends. Every writer takes the capacity of its
// output in code units, never writes past it, and reports a text that would
// not fit instead of cutting it: a cut key path or value name would address
// another setting.
#pragma once

#include "platform.h"

#include <stdint.h>

namespace prn::settings::text {

// Code units before the terminator.
inline uint32_t length(const WCHAR* s) {
  uint32_t n = 0;
  while (s[n]) n++;
  return n;
}

// Code units before the terminator or the end of `limit` units.
inline uint32_t length_within(const WCHAR* s, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && s[n]) n++;
  return n;
}

// More than max code units before the terminator; reads at most max + 1.
inline bool longer_than(const WCHAR* s, uint32_t max) {
  for (uint32_t n = 0; s[n]; n++)
    if (n == max) return true;
  return false;
}

inline void clear(void* p, uint32_t bytes) {
  auto* b = static_cast<volatile unsigned char*>(p);
  for (uint32_t i = 0; i < bytes; i++) b[i] = 0;
}

inline void copy_units(WCHAR* out, const WCHAR* in, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) out[i] = in[i];
}

constexpr bool same(const WCHAR* a, const WCHAR* b) {
  for (; *a || *b; a++, b++)
    if (*a != *b) return false;
  return true;
}

inline WCHAR ascii_lower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c + ('a' - 'A')) : c; }

// The first n units of `s` equal the terminated `word`, letters A-Z without
// regard to case.
inline bool equals_nocase(const WCHAR* s, uint32_t n, const WCHAR* word) {
  uint32_t i = 0;
  for (; i < n; i++)
    if (!word[i] || ascii_lower(s[i]) != ascii_lower(word[i])) return false;
  return word[i] == 0;
}

// Longest signed 32-bit decimal text: "-2147483648".
constexpr uint32_t kMaxDecimalUnits = 11;

// Signed decimal text of v, without terminator; returns the units written.
// `out` must hold kMaxDecimalUnits.
inline uint32_t decimal(int32_t v, WCHAR* out) {
  WCHAR digits[kMaxDecimalUnits];
  uint32_t n = 0;
  int64_t m = v;  // -INT32_MIN does not fit 32 bits
  bool negative = m < 0;
  if (negative) m = -m;
  do {
    digits[n++] = static_cast<WCHAR>('0' + m % 10);
    m /= 10;
  } while (m);
  uint32_t w = 0;
  if (negative) out[w++] = '-';
  while (n) out[w++] = digits[--n];
  return w;
}

// Decimal value of the first n units, in the way the stored numbers have
// always been read: leading white space, an optional sign, then digits up to
// the first other unit; no digits give 0. Clamped to the 32-bit range.
inline int32_t parse_decimal(const WCHAR* s, uint32_t n) {
  uint32_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) i++;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  return static_cast<int32_t>(v);
}

// Builds a terminated text in a fixed buffer. Once anything does not fit,
// the builder is spoiled: ok() is false and the buffer holds an empty text.
class Builder {
 public:
  Builder(WCHAR* out, uint32_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_) out_[0] = 0;
    else ok_ = false;
  }
  Builder& add(const WCHAR* s) {
    if (!s) return spoil();
    for (; ok_ && *s; s++) put(*s);
    return *this;
  }
  Builder& add(const WCHAR* s, uint32_t n) {
    for (uint32_t i = 0; ok_ && i < n; i++) put(s[i]);
    return *this;
  }
  Builder& add(WCHAR c) {
    if (ok_) put(c);
    return *this;
  }
  Builder& add_decimal(int32_t v) {
    WCHAR d[kMaxDecimalUnits];
    return add(d, decimal(v, d));
  }
  // The pattern with `name` in place of its first "%s"; the rest is copied
  // as it stands, so a stray directive is never interpreted.
  Builder& add_pattern(const WCHAR* pattern, const WCHAR* name) {
    if (!pattern || !name) return spoil();
    bool done = false;
    for (const WCHAR* p = pattern; ok_ && *p; p++) {
      if (!done && p[0] == '%' && p[1] == 's') {
        add(name);
        p++;
        done = true;
      } else {
        put(*p);
      }
    }
    return *this;
  }
  bool ok() const { return ok_; }
  uint32_t size() const { return n_; }

 private:
  void put(WCHAR c) {
    if (n_ + 1 >= capacity_) {
      spoil();
      return;
    }
    out_[n_++] = c;
    out_[n_] = 0;
  }
  Builder& spoil() {
    ok_ = false;
    n_ = 0;
    if (capacity_) out_[0] = 0;
    return *this;
  }
  WCHAR* out_;
  uint32_t capacity_;
  uint32_t n_ = 0;
  bool ok_ = true;
};

}  // namespace prn::settings::text
