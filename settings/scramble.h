// The constants of the two password forms. The driver-side components that
// read the same values use the same numbers (docs/registry.md).
#pragma once

namespace prn::settings {

// An ASCII control character: no printable character scrambles to a null
// code unit, which would end the stored text early.
constexpr unsigned kXorScrambleByte = 0x1B;
constexpr unsigned kHexScrambleByte = 0xA5;

static_assert(kXorScrambleByte != 0 && kXorScrambleByte < 0x20, "a printable character would scramble to null");
static_assert(kHexScrambleByte != 0 && kHexScrambleByte <= 0xFF, "the hex form keeps eight bits");

}  // namespace prn::settings
