// The password hex form and the decimal readers on arbitrary text.
//
// Input: two bytes of output size (in bytes, may be odd or tiny), then the
// text as UTF-16LE code units.
#include "settings/settings.h"
#include "settings/text.h"
#include "settings/values.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using prn::settings::values::ShortValue;
namespace text = prn::settings::text;

[[noreturn]] void fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

// The stored numbers' reading rule, written the plain way.
int32_t reference_decimal(const WCHAR* s, uint32_t n) {
  uint32_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) i++;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  __int128 v = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + (s[i] - '0');
    if (v > (__int128)1 << 40) v = (__int128)1 << 40;  // far past the clamp either way
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int hex_value(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_decode(const std::vector<WCHAR>& hex, int32_t size) {
  // Exactly size bytes, so that ASan sees a single byte written beyond.
  const size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
  auto* raw = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1));
  std::memset(raw, 0x5A, bytes);
  auto* out = reinterpret_cast<WCHAR*>(raw);  // malloc aligns for any type
  HexScrambleDecode(hex.data(), out, size);
  if (bytes < 2) {
    for (size_t i = 0; i < bytes; i++)
      if (raw[i] != 0) fail("a buffer too small for one unit is cleared");
    std::free(raw);
    return;
  }
  // The plain way: pairs of upper-case digits while they last and leave
  // room for the terminator; the rest of the buffer zero.
  const size_t units = bytes / 2;
  std::vector<WCHAR> expected(units, 0);
  size_t pairs = 0;
  for (; pairs + 1 < units && hex[2 * pairs] && hex[2 * pairs + 1]; pairs++) {
    int hi = hex_value(hex[2 * pairs]), lo = hex_value(hex[2 * pairs + 1]);
    if (hi < 0 || lo < 0) break;
    expected[pairs] = static_cast<WCHAR>((hi * 16 + lo) ^ 0xA5);
  }
  for (size_t i = 0; i < units; i++)
    if (out[i] != expected[i]) fail("decoding differs from the pairs given");
  if (bytes & 1 && raw[bytes - 1] != 0) fail("an odd last byte is cleared too");

  // Encoding the decoded text (up to its first null) gives back its digits.
  size_t k = 0;
  while (k < units && out[k]) k++;
  if (k == units) fail("the decoded text is terminated inside the buffer");
  std::vector<WCHAR> again(2 * k + 1, 0);
  std::vector<WCHAR> plain(out, out + k);
  plain.push_back(0);
  HexScrambleEncode(plain.data(), again.data());
  for (size_t i = 0; i < 2 * k; i++)
    if (again[i] != hex[i]) fail("encode undoes decode");
  std::free(raw);
}

void check_numbers(const std::vector<WCHAR>& units) {
  const uint32_t n = static_cast<uint32_t>(units.size() - 1);
  if (text::parse_decimal(units.data(), n) != reference_decimal(units.data(), n)) fail("decimal reading");

  // What a number or switch getter makes of the same text when stored.
  ShortValue v;
  v.is = ShortValue::Is::text;
  v.length = n < prn::settings::values::kShortTextUnits ? n : prn::settings::values::kShortTextUnits;
  for (uint32_t i = 0; i < v.length; i++) v.text[i] = units[i];
  if (prn::settings::values::number_of(v, 77) != reference_decimal(v.text, v.length)) fail("number getter");
  bool yes = v.length == 3 && (v.text[0] | 0x20) == 'y' && (v.text[1] | 0x20) == 'e' && (v.text[2] | 0x20) == 's';
  if (prn::settings::values::switch_of(v) != yes) fail("switch getter");

  // Every number's text reads back as that number.
  int32_t probe = static_cast<int32_t>(reference_decimal(units.data(), n) ^ (n * 2654435761u));
  WCHAR digits[text::kMaxDecimalUnits];
  uint32_t w = text::decimal(probe, digits);
  if (text::parse_decimal(digits, w) != probe) fail("decimal text round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t out_size = static_cast<int16_t>(data[0] | data[1] << 8);  // negative sizes too
  std::vector<WCHAR> units;
  for (size_t i = 2; i + 1 < size; i += 2) units.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
  // The text ends at its first null, as the callers' texts do.
  size_t end = 0;
  while (end < units.size() && units[end]) end++;
  units.resize(end);
  units.push_back(0);
  check_decode(units, out_size > 4096 ? out_size % 4096 : out_size);
  check_numbers(units);
  return 0;
}
