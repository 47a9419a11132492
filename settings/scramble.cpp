// The stored forms of passwords.
#include "settings/scramble.h"

#include "settings/settings.h"
#include "settings/text.h"

namespace {
constexpr WCHAR kHexDigits[] = WSTR("0123456789ABCDEF");

int digit_value(WCHAR c) {
  for (int i = 0; i < 16; i++)
    if (kHexDigits[i] == c) return i;
  return -1;
}
}  // namespace

extern "C" WCHAR XorScramble(WCHAR c) { return static_cast<WCHAR>(c ^ prn::settings::kXorScrambleByte); }

extern "C" void HexScrambleEncode(const WCHAR* text, WCHAR* output) {
  if (!text || !output) return;
  for (uint32_t k = 0; text[k]; k++) {
    unsigned v = (static_cast<unsigned>(text[k]) ^ prn::settings::kHexScrambleByte) & 0xFFu;
    output[2 * k] = kHexDigits[v >> 4];
    output[2 * k + 1] = kHexDigits[v & 15];
  }
}

extern "C" void HexScrambleDecode(const WCHAR* hex, WCHAR* output, int32_t size) {
  if (!output || size <= 0) return;
  prn::settings::text::clear(output, static_cast<uint32_t>(size));
  if (!hex) return;
  // Room for the decoded units and the terminator the clearing left.
  uint32_t room = static_cast<uint32_t>(size) / 2;
  for (uint32_t k = 0; k + 1 < room; k++) {
    if (!hex[2 * k] || !hex[2 * k + 1]) return;  // an odd last digit is ignored
    int hi = digit_value(hex[2 * k]), lo = digit_value(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) return;  // not our form: decoding ends there
    output[k] = static_cast<WCHAR>((hi * 16 + lo) ^ prn::settings::kHexScrambleByte);
  }
}
