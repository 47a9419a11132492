// Every field of the device-mode record by its accessor's name, for code that
// reaches fields by name (the command-line tool's show and set, the tests).
//
// One entry per row of accessors.def, in the same order. Numbers and flags go
// through get/set as 64-bit integers (a flag's set turns it on for nonzero,
// off for zero); texts, the block and the array keep their own shapes. A null
// set means the answer is computed and cannot be written.
#pragma once

#include "devmode/devmode.h"

namespace prn::devmode {

enum class Kind : uint8_t { flag, number, text, block, array };

struct Field {
  const char* name;  // "FlagA2", "ValueA1", "TextB1", "BlockC", "Choice", "PrinterID"...
  Kind kind;
  bool accessor;    // false for fields reached only through prn::devmode functions
  bool is_signed;   // number: the caller's type
  uint8_t bits;     // number: width of the caller's type; flag: 1
  uint32_t offset;  // first byte of the field (of a flag: of its word)
  uint32_t size;    // bytes of the field (of a flag: of its word)
  uint32_t count;   // text: capacity in units; array: elements; flag: bit number
  int64_t (*get)(const DriverDevMode*) = nullptr;
  void (*set)(DriverDevMode*, int64_t) = nullptr;
  const WCHAR* (*get_text)(const DriverDevMode*) = nullptr;
  void (*set_text)(DriverDevMode*, const WCHAR*) = nullptr;
  uint32_t (*get_element)(const DriverDevMode*, int32_t) = nullptr;
  void (*set_element)(DriverDevMode*, int32_t, uint32_t) = nullptr;
  DriverDevModeBlockC (*get_block)(const DriverDevMode*) = nullptr;
  void (*set_block)(DriverDevMode*, DriverDevModeBlockC) = nullptr;
};

namespace detail {
template <typename T>
inline constexpr bool is_signed_v = T(-1) < T(0);
}  // namespace detail

// clang-format off
// One entry: its name, kind, whether it is a public accessor, signedness and
// width, the layout field it lives in, its count, then its functions.
#define PRN_DM_ENTRY_(L, K, A, SG, BITS, D, C, ...)                                      \
  {.name = L, .kind = Kind::K, .accessor = A, .is_signed = SG, .bits = BITS,             \
   .offset = offset::D, .size = bytes::D, .count = C, __VA_ARGS__},
#define PRN_DM_NUMBER_(L, A, T, D, ...) \
  PRN_DM_ENTRY_(L, number, A, detail::is_signed_v<T>, sizeof(T) * 8, D, 1, __VA_ARGS__)
#define PRN_DM_TEXT_(L, A, D, G, S) PRN_DM_ENTRY_(L, text, A, false, 16, D, bytes::D / 2, .get_text = G, .set_text = S)

inline constexpr Field kFields[] = {
#define PRN_DM_FLAG(F, W, B, absent, form)                                                \
  PRN_DM_ENTRY_("Flag" #F, flag, true, false, 1, W, B,                                    \
                .get = [](const DriverDevMode* r) -> int64_t { return GetFlag##F(r); },   \
                .set = [](DriverDevMode* r, int64_t on) { on ? SetFlag##F(r) : ClearFlag##F(r); })
#define PRN_DM_FLAG_GETTER(F, W, B, absent, form)                                         \
  PRN_DM_ENTRY_("Flag" #F, flag, true, false, 1, W, B,                                    \
                .get = [](const DriverDevMode* r) -> int64_t { return GetFlag##F(r); })
#define PRN_DM_PLAIN_FLAG(N, fn, W, B)                                                    \
  PRN_DM_ENTRY_(#N, flag, false, false, 1, W, B,                                          \
                .get = [](const DriverDevMode* r) -> int64_t { return fn(r) ? 1 : 0; },   \
                .set = [](DriverDevMode* r, int64_t on) { set_##fn(r, on != 0); })
#define PRN_DM_VALUE(N, T, D, absent, read, write)                                        \
  PRN_DM_NUMBER_(#N, true, T, D,                                                          \
                 .get = [](const DriverDevMode* r) -> int64_t { return Get##N(r); },      \
                 .set = [](DriverDevMode* r, int64_t v) { Set##N(r, static_cast<T>(v)); })
#define PRN_DM_DERIVED(N, T, D, absent, read)                                             \
  PRN_DM_NUMBER_(#N, true, T, D,                                                          \
                 .get = [](const DriverDevMode* r) -> int64_t { return Get##N(r); })
#define PRN_DM_REPORTED(N, T, D)                                                          \
  PRN_DM_NUMBER_(#N, true, T, D,                                                          \
                 .get = [](const DriverDevMode* r) -> int64_t { T v = 0; Get##N(r, &v); return v; }, \
                 .set = [](DriverDevMode* r, int64_t v) { Set##N(r, static_cast<T>(v)); })
#define PRN_DM_PLAIN_VALUE(N, fn, T, D)                                                   \
  PRN_DM_NUMBER_(#N, false, T, D,                                                         \
                 .get = [](const DriverDevMode* r) -> int64_t { return fn(r); },          \
                 .set = [](DriverDevMode* r, int64_t v) { set_##fn(r, static_cast<T>(v)); })
#define PRN_DM_TEXT(N, copy) PRN_DM_TEXT_(#N, true, N, Get##N, Set##N)
#define PRN_DM_PLAIN_TEXT(N, fn, D, copy) PRN_DM_TEXT_(#N, false, D, fn, set_##fn)
#define PRN_DM_BLOCK(N) \
  PRN_DM_ENTRY_(#N, block, true, false, 8, N, bytes::N, .get_block = Get##N, .set_block = Set##N)
#define PRN_DM_ARRAY(N, D, E, C, max) \
  PRN_DM_ENTRY_(#N, array, true, false, (E) * 8, D, C, .get_element = Get##N, .set_element = Set##N)
#include "accessors.def"
};
#undef PRN_DM_ENTRY_
#undef PRN_DM_NUMBER_
#undef PRN_DM_TEXT_
// clang-format on

inline constexpr uint32_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// The index of the entry of that name (exact, case-sensitive), or -1.
constexpr int field_index(const char* name) {
  for (uint32_t i = 0; i < kFieldCount; ++i) {
    const char* a = kFields[i].name;
    const char* b = name;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return static_cast<int>(i);
  }
  return -1;
}

// The entry of that name, or null.
inline const Field* find_field(const char* name) {
  const int i = field_index(name);
  return i < 0 ? nullptr : &kFields[i];
}

}  // namespace prn::devmode
