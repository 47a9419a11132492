// Every name of the accessor family with its shape, checked by the compiler,
// written out by hand rather than generated from our own tables.
#include <type_traits>

#include "devmode/devmode.h"
#include "devmode/fields.h"
#include "support/support.h"

namespace {

using Rec = DriverDevMode;
using FlagGet = int32_t (*)(const Rec*);
using FlagSet = void (*)(Rec*);
// Getter shape for a field of type T. The record is taken as const, so a getter that asked for a
// writable record would not match.
template <typename T>
using Get = T (*)(const Rec*);
// Setter shape for a field of type T: the value is passed as exactly T and nothing is returned.
template <typename T>
using Set = void (*)(Rec*, T);
using TextGet = const WCHAR* (*)(const Rec*);
using TextSet = void (*)(Rec*, const WCHAR*);

// Compares the exact function pointer type, with no conversions: a getter returning int32_t where
// uint32_t is listed fails, although a call to it would still compile. Taking the address as a
// template argument also requires that the name is not overloaded.
template <auto F, typename Shape>
constexpr bool shaped = std::is_same_v<decltype(F), Shape>;

// Pastes the suffix into three function names and also turns it into the table name.
// NAMED_FLAG(A2) checks GetFlagA2, SetFlagA2 and ClearFlagA2, then looks up "FlagA2"; a negative
// index would mean that the table lacks it. The second argument of each assertion puts the name
// into the compile error.
#define NAMED_FLAG(x)                                                                                           \
  static_assert(shaped<&GetFlag##x, FlagGet> && shaped<&SetFlag##x, FlagSet> && shaped<&ClearFlag##x, FlagSet>, \
                "Flag" #x);                                                                                     \
  static_assert(prn::devmode::field_index("Flag" #x) >= 0, "Flag" #x);
// Takes the full field name, without a prefix of its own, so it also serves names such as
// PixelWidth and Orientation. T must be the declared type, not merely a compatible one.
#define NAMED_VALUE(x, T)                                                \
  static_assert(shaped<&Get##x, Get<T>> && shaped<&Set##x, Set<T>>, #x); \
  static_assert(prn::devmode::field_index(#x) >= 0, #x);
// Texts have no type parameter: each getter returns a pointer to const units and each setter takes
// one.
#define NAMED_TEXT(x)                                                      \
  static_assert(shaped<&Get##x, TextGet> && shaped<&Set##x, TextSet>, #x); \
  static_assert(prn::devmode::field_index(#x) >= 0, #x);

// clang-format off
// Flags of FlagsA: 2-11, 13-16, 18-31
NAMED_FLAG(A2) NAMED_FLAG(A3) NAMED_FLAG(A4) NAMED_FLAG(A5) NAMED_FLAG(A6) NAMED_FLAG(A7) NAMED_FLAG(A8)
NAMED_FLAG(A9) NAMED_FLAG(A10) NAMED_FLAG(A11)
NAMED_FLAG(A13) NAMED_FLAG(A14) NAMED_FLAG(A15) NAMED_FLAG(A16)
NAMED_FLAG(A18) NAMED_FLAG(A19) NAMED_FLAG(A20) NAMED_FLAG(A21) NAMED_FLAG(A22) NAMED_FLAG(A23) NAMED_FLAG(A24)
NAMED_FLAG(A25) NAMED_FLAG(A26) NAMED_FLAG(A27) NAMED_FLAG(A28) NAMED_FLAG(A29) NAMED_FLAG(A30) NAMED_FLAG(A31)
// FlagsB: 0-6; FlagsC: 0-10; FlagsD: 0-24; FlagsE: 5-12
NAMED_FLAG(B0) NAMED_FLAG(B1) NAMED_FLAG(B2) NAMED_FLAG(B3) NAMED_FLAG(B4) NAMED_FLAG(B5) NAMED_FLAG(B6)
NAMED_FLAG(C0) NAMED_FLAG(C1) NAMED_FLAG(C2) NAMED_FLAG(C3) NAMED_FLAG(C4) NAMED_FLAG(C5) NAMED_FLAG(C6)
NAMED_FLAG(C7) NAMED_FLAG(C8) NAMED_FLAG(C9) NAMED_FLAG(C10)
NAMED_FLAG(D0) NAMED_FLAG(D1) NAMED_FLAG(D2) NAMED_FLAG(D3) NAMED_FLAG(D4) NAMED_FLAG(D5) NAMED_FLAG(D6)
NAMED_FLAG(D7) NAMED_FLAG(D8) NAMED_FLAG(D9) NAMED_FLAG(D10) NAMED_FLAG(D11) NAMED_FLAG(D12) NAMED_FLAG(D13)
NAMED_FLAG(D14) NAMED_FLAG(D15) NAMED_FLAG(D16) NAMED_FLAG(D17) NAMED_FLAG(D18) NAMED_FLAG(D19) NAMED_FLAG(D20)
NAMED_FLAG(D21) NAMED_FLAG(D22) NAMED_FLAG(D23) NAMED_FLAG(D24)
NAMED_FLAG(E5) NAMED_FLAG(E6) NAMED_FLAG(E7) NAMED_FLAG(E8) NAMED_FLAG(E9) NAMED_FLAG(E10) NAMED_FLAG(E11)
NAMED_FLAG(E12)
static_assert(shaped<&GetFlagA5Bit, FlagGet>);

// Most of these are uint32_t; Angle is signed, FlagsE has 16 bits and ValueE1 has 8, so their
// types must not be evened out. ValueB2 stays out of the macro because its getter delivers the
// value through a pointer and both of its functions return an int32_t result.
NAMED_VALUE(ValueA1, uint32_t) NAMED_VALUE(ValueA2, uint32_t) NAMED_VALUE(ValueA3, uint32_t)
NAMED_VALUE(ValueA4, uint32_t) NAMED_VALUE(ValueA5, uint32_t) NAMED_VALUE(PixelWidth, uint32_t)
NAMED_VALUE(PixelHeight, uint32_t) NAMED_VALUE(ValueB1, uint32_t) NAMED_VALUE(ValueC1, uint32_t)
NAMED_VALUE(ValueC2, uint32_t) NAMED_VALUE(ValueD1, uint32_t) NAMED_VALUE(ValueD2, uint32_t)
NAMED_VALUE(Angle, int32_t) NAMED_VALUE(ValueD3, uint32_t) NAMED_VALUE(ValueD4, uint32_t)
NAMED_VALUE(ValueD5, uint32_t) NAMED_VALUE(FlagsE, uint16_t) NAMED_VALUE(ValueE1, uint8_t)
static_assert(shaped<&GetValueB2, int32_t (*)(const Rec*, uint32_t*)> &&
              shaped<&SetValueB2, int32_t (*)(Rec*, uint32_t)>);

// The same fifteen names appear with their capacities in the text tests, so a new text field needs
// an entry in both places.
NAMED_TEXT(TextA1) NAMED_TEXT(TextB1) NAMED_TEXT(TextB2) NAMED_TEXT(TextB3) NAMED_TEXT(TextB4)
NAMED_TEXT(TextB5) NAMED_TEXT(TextB6) NAMED_TEXT(TextB7) NAMED_TEXT(TextB8) NAMED_TEXT(TextB9)
NAMED_TEXT(TextB10) NAMED_TEXT(TextB11) NAMED_TEXT(TextC1) NAMED_TEXT(TextC2) NAMED_TEXT(TextE1)

static_assert(shaped<&GetBlockC, DriverDevModeBlockC (*)(const Rec*)> &&
              shaped<&SetBlockC, void (*)(Rec*, DriverDevModeBlockC)> && sizeof(DriverDevModeBlockC) == 92);
// The index is signed and comes before the value in the setter. Swapping the two parameters would
// still let most calls compile, but it fails here.
static_assert(shaped<&GetChoice, uint32_t (*)(const Rec*, int32_t)> &&
              shaped<&SetChoice, void (*)(Rec*, int32_t, uint32_t)>);

// The public members and the colour depth.
NAMED_VALUE(Orientation, int16_t) NAMED_VALUE(PaperSize, int16_t) NAMED_VALUE(PaperLength, int16_t)
NAMED_VALUE(PaperWidth, int16_t) NAMED_VALUE(PrintQuality, int16_t) NAMED_VALUE(YResolution, int16_t)
NAMED_VALUE(ColorDepthIndex, uint32_t)
static_assert(shaped<&GetBitsPerPixel, Get<uint32_t>>);
// clang-format on

// No accessor of the family for these; they exist only as prn::devmode functions.
static_assert(!prn::devmode::kFields[prn::devmode::field_index("UserSid")].accessor &&
              !prn::devmode::kFields[prn::devmode::field_index("PrinterID")].accessor &&
              !prn::devmode::kFields[prn::devmode::field_index("ProtectedModeRoot")].accessor);

#undef NAMED_FLAG
#undef NAMED_VALUE
#undef NAMED_TEXT

}  // namespace

// The names are written out by hand above; here only that each entry of the
// table is found by its own name.
TEST(DevModeNames, EveryFieldNameFindsItsOwnEntry) {
  for (const prn::devmode::Field& f : prn::devmode::kFields)
    EXPECT_EQ(prn::devmode::find_field(f.name), &f) << f.name << " appears twice";
}
