/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Each direction decodes one
 * character, puts U+FFFD in place of what is ill-formed, and passes the result to put_utf16() or
 * put_utf8() for encoding. Bad input is therefore never an error, and empty input gives empty
 * output.
 */
#include "tools/common/utf.h"

namespace prn::utf {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The continuation bytes a lead byte takes, and the range its first one must
// lie in: the narrower ranges keep out overlong forms, surrogates and code
// points above U+10FFFF. 0 for a byte that cannot begin a sequence.
struct Lead {
  // Zero for ASCII, which stands alone, and -1 for a byte that cannot begin a sequence.
  int extra;
  unsigned char lo, hi;
};
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  // C0 and C1 are left out because they could begin only overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

void put_utf16(std::basic_string<WCHAR>& out, char32_t c) {
  if (c >= 0x10000) {
    // U+1F600 leaves F600 here; its upper ten bits, 3D, give D83D and its lower ten, 200, give
    // DE00.
    c -= 0x10000;
    out.push_back(static_cast<WCHAR>(0xD800 + (c >> 10)));
    out.push_back(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<WCHAR>(c));
  }
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 splits into 3 and 29 hex, giving C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high(uint16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(uint16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

std::basic_string<WCHAR> to_utf16(std::string_view utf8) {
  std::basic_string<WCHAR> out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    const Lead lead = lead_of(s[i]);
    if (lead.extra <= 0) {
      put_utf16(out, lead.extra == 0 ? s[i] : kReplacement);
      ++i;
      continue;
    }
    // Strips the length marker from the lead byte: the mask is 1F, 0F or 07 for one, two or three
    // continuation bytes.
    char32_t c = s[i] & (0x3F >> lead.extra);
    size_t k = 1;
    for (; k <= static_cast<size_t>(lead.extra) && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      // The narrowed range applies to the first continuation byte alone; the later ones may be
      // anything from 80 to BF.
      const bool fits = k == 1 ? b >= lead.lo && b <= lead.hi : (b & 0xC0) == 0x80;
      if (!fits) break;
      c = (c << 6) | (b & 0x3F);
    }
    // Cut short: the bytes taken so far are one maximal subpart.
    put_utf16(out, k == static_cast<size_t>(lead.extra) + 1 ? c : kReplacement);
    // The byte that did not fit is not skipped. In E2 82 41, k stops at 2, one U+FFFD is written,
    // and 41 is then read afresh as "A".
    i += k;
  }
  return out;
}

std::string to_utf8(const WCHAR* text, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    const auto u = static_cast<uint16_t>(text[i]);
    if (is_high(u) && i + 1 < units && is_low(static_cast<uint16_t>(text[i + 1]))) {
      // The increment takes the low surrogate as well, so the loop does not meet it again as a
      // lone one. D83D DE00 gives 10000 + F400 + 200 = 1F600 hex.
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint16_t>(text[++i]) - 0xDC00));
    } else {
      put_utf8(out, is_high(u) || is_low(u) ? kReplacement : u);
    }
  }
  return out;
}

}  // namespace prn::utf
