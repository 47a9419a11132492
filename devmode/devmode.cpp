// The device-mode accessors: a handful of generic bodies, and one stamped
// function per row of accessors.def.
//
// Every field is read and written a byte at a time, little-endian, so a
// record at any address and fields at odd offsets (TextE1, PrinterID) need no
// alignment. Nothing here calls the C runtime: the copies are our own loops.
#include "devmode/devmode.h"

namespace prn::devmode {
namespace {

using byte = unsigned char;

// ---- Bytes ------------------------------------------------------------------

// The field widths are spelled out so that the compiler turns each into one
// unaligned load or store instead of a loop of bytes.
constexpr uint32_t load(const byte* p, uint32_t n) {
  switch (n) {
    case 4: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    case 2: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
    case 1: return p[0];
  }
  uint32_t v = 0;
  for (uint32_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

constexpr void store(byte* p, uint32_t n, uint32_t v) {
  switch (n) {
    case 4:
      p[0] = static_cast<byte>(v), p[1] = static_cast<byte>(v >> 8);
      p[2] = static_cast<byte>(v >> 16), p[3] = static_cast<byte>(v >> 24);
      return;
    case 2:
      p[0] = static_cast<byte>(v), p[1] = static_cast<byte>(v >> 8);
      return;
  }
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<byte>(v >> (8 * i));
}

void fill_zero(byte* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = 0;
}

// Copies like memmove: the source may overlap the destination either way.
void move_bytes(byte* dst, const byte* src, uint32_t n) {
  if (reinterpret_cast<uintptr_t>(dst) <= reinterpret_cast<uintptr_t>(src)) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    for (uint32_t i = n; i-- > 0;) dst[i] = src[i];
  }
}

// Units before the terminator, counting no further than `stop`: a text that
// long is too long for any field, and nothing beyond it need be read.
uint32_t measure(const byte* text, uint32_t stop) {
  uint32_t n = 0;
  while (n < stop && (text[2 * n] | text[2 * n + 1]) != 0) ++n;
  return n;
}

template <typename T>
constexpr T load_as(const DriverDevMode* r, uint32_t off, uint32_t n) {
  return static_cast<T>(load(r->bytes + off, n));
}

template <typename T>
constexpr int64_t wide(T v) {
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- Rules, as the rows of accessors.def name them -------------------------
namespace rules {

enum class axis : uint8_t { x, y };
enum class Read : uint8_t { stored, clamp, bits_per_pixel };
enum class Write : uint8_t { given, replace, refuse, resolution, colour_depth };
enum class Form : uint8_t { one, own, inverted };
enum class Copy : uint8_t { whole, bounded, truncating, padded };

struct ReadRule {
  Read kind;
  int64_t lo, hi, shown;
};
struct WriteRule {
  Write kind;
  int64_t lo, hi, stored;
  axis along;
};

constexpr int64_t kAll = -(int64_t(1) << 62);
constexpr int64_t kNone = int64_t(1) << 62;

constexpr ReadRule as_stored() { return {Read::stored, kAll, kNone, 0}; }
// A stored value outside lo..hi is reported as `shown`.
constexpr ReadRule report_outside(int64_t lo, int64_t hi, int64_t shown) {
  return {Read::clamp, lo, hi, shown};
}
// The colour-depth index, brought into 0..3, as the bits per pixel it stands for.
constexpr ReadRule bits_per_pixel() { return {Read::bits_per_pixel, 0, 3, 3}; }

constexpr WriteRule as_given() { return {Write::given, kAll, kNone, 0, axis::x}; }
// A value outside lo..hi is stored as `stored`.
constexpr WriteRule replace_outside(int64_t lo, int64_t hi, int64_t stored) {
  return {Write::replace, lo, hi, stored, axis::x};
}
// A value outside lo..hi is not stored: the field keeps what it had.
constexpr WriteRule refuse_outside(int64_t lo, int64_t hi) { return {Write::refuse, lo, hi, 0, axis::x}; }
// A resolution code, turned into dots per inch along one axis.
constexpr WriteRule resolution_code(axis along) { return {Write::resolution, kAll, kNone, 0, along}; }
// An index above 3 becomes 3; dmBitsPerPel follows the index.
constexpr WriteRule colour_depth() { return {Write::colour_depth, 0, 3, 3, axis::x}; }

}  // namespace rules

namespace {
using namespace rules;

// What each colour-depth index writes into dmBitsPerPel, and what the
// bits-per-pixel getter answers for it.
struct Depth {
  uint32_t bits_per_pel;
  uint32_t bits_per_pixel;
};
constexpr Depth kDepths[] = {{1, 1}, {24, 8}, {24, 8}, {24, 24}};

// The resolution codes that stand for presets. Fax codes swap their axes
// when the page is not portrait; every other code is itself in dots per inch.
struct Resolution {
  int16_t code;
  int16_t portrait_x, portrait_y, other_x, other_y;
};
// clang-format off
constexpr Resolution kResolutions[] = {
    {DMRES_DRAFT,  100, 100, 100, 100},
    {DMRES_LOW,    200, 200, 200, 200},
    {DMRES_MEDIUM, 300, 300, 300, 300},
    {DMRES_HIGH,   600, 600, 600, 600},
    {-5,           204,  98,  98, 204},  // fax standard, 204 x 98
    {-6,           204, 196, 196, 204},  // fax fine, 204 x 196
};
// clang-format on

constexpr bool outside(int64_t v, int64_t lo, int64_t hi) { return v < lo || v > hi; }

template <typename T>
T report(const ReadRule& rule, T v) {
  switch (rule.kind) {
    case Read::stored:
      return v;
    case Read::clamp:
      return outside(wide(v), rule.lo, rule.hi) ? static_cast<T>(rule.shown) : v;
    case Read::bits_per_pixel:
      return static_cast<T>(
          kDepths[outside(wide(v), rule.lo, rule.hi) ? rule.shown : wide(v)].bits_per_pixel);
  }
  return v;
}

// Dots per inch for a resolution code along one axis; false for a code whose
// size does not fit the member (-32768).
bool resolve(const DriverDevMode* r, axis along, int64_t& v) {
  for (const Resolution& res : kResolutions) {
    if (res.code != v) continue;
    const bool portrait = GetOrientation(r) == DMORIENT_PORTRAIT;
    if (along == axis::x) {
      v = portrait ? res.portrait_x : res.other_x;
    } else {
      v = portrait ? res.portrait_y : res.other_y;
    }
    return true;
  }
  if (v < 0) v = -v;
  return v <= 0x7fff;
}

// Decides what a setter stores: false when the write is refused.
bool admit(const DriverDevMode* r, const WriteRule& rule, int64_t& v) {
  switch (rule.kind) {
    case Write::given:
      return true;
    case Write::replace:
    case Write::colour_depth:
      if (outside(v, rule.lo, rule.hi)) v = rule.stored;
      return true;
    case Write::refuse:
      return !outside(v, rule.lo, rule.hi);
    case Write::resolution:
      return resolve(r, rule.along, v);
  }
  return false;
}

// ---- The generic bodies -------------------------------------------------------

template <typename T>
T get_value(const DriverDevMode* r, uint32_t off, uint32_t n, T absent, const ReadRule& rule) {
  if (!r) return absent;
  return report(rule, load_as<T>(r, off, n));
}

template <typename T>
void set_value(DriverDevMode* r, uint32_t off, uint32_t n, const WriteRule& rule, T value) {
  if (!r) return;
  int64_t v = wide(value);
  if (!admit(r, rule, v)) return;
  store(r->bytes + off, n, static_cast<uint32_t>(v));
  if (rule.kind == Write::colour_depth) {
    store(r->bytes + offset::dmBitsPerPel, bytes::dmBitsPerPel, kDepths[v].bits_per_pel);
  }
}

template <typename T>
int32_t get_reported(const DriverDevMode* r, uint32_t off, uint32_t n, T* result) {
  if (!r || !result) return 0;
  *result = load_as<T>(r, off, n);
  return 1;
}

template <typename T>
int32_t set_reported(DriverDevMode* r, uint32_t off, uint32_t n, T value) {
  if (!r) return 0;
  store(r->bytes + off, n, static_cast<uint32_t>(value));
  return 1;
}

int32_t get_flag(const DriverDevMode* r, uint32_t off, uint32_t n, uint32_t bit, int32_t absent, Form form) {
  if (!r) return absent;
  const uint32_t own = load(r->bytes + off, n) & (uint32_t(1) << bit);
  switch (form) {
    case Form::one:
      return own ? 1 : 0;
    case Form::own:
      return static_cast<int32_t>(own);
    case Form::inverted:
      return own ? 0 : 1;
  }
  return 0;
}

// Turns the flag on or off; the other bits of the word stay as they were.
void put_flag(DriverDevMode* r, uint32_t off, uint32_t n, uint32_t bit, Form form, bool on) {
  if (!r) return;
  const uint32_t mask = uint32_t(1) << bit;
  const bool bit_set = on != (form == Form::inverted);
  const uint32_t word = load(r->bytes + off, n);
  store(r->bytes + off, n, bit_set ? (word | mask) : (word & ~mask));
}

const WCHAR* get_text(const DriverDevMode* r, uint32_t off) {
  return r ? reinterpret_cast<const WCHAR*>(r->bytes + off) : nullptr;
}

// The largest field a zero-filling copy serves (TextC1, TextC2).
constexpr uint32_t kHeldBytes = 256;

void set_text(DriverDevMode* r, uint32_t off, uint32_t n, Copy copy, const WCHAR* text) {
  if (!r || !text) return;
  const byte* src = reinterpret_cast<const byte*>(text);
  byte* dst = r->bytes + off;
  const uint32_t capacity = n / 2;
  // Only a padded field may be full to its last unit without a terminator.
  const uint32_t limit = copy == Copy::padded ? capacity : capacity - 1;
  uint32_t length = measure(src, limit + 1);
  switch (copy) {
    case Copy::whole:
    case Copy::bounded:
      // A whole copy too long for its field is refused like a bounded one,
      // rather than running into the next field.
      if (length > limit) return;
      move_bytes(dst, src, 2 * (length + 1));
      return;
    case Copy::truncating:
    case Copy::padded: {
      if (length > limit) {
        if (copy == Copy::padded) return;
        length = limit;
      }
      // The text may lie inside this very field: take it out before the
      // field is cleared.
      byte held[kHeldBytes];
      move_bytes(held, src, 2 * length);
      fill_zero(dst, n);
      move_bytes(dst, held, 2 * length);
      return;
    }
  }
}

template <typename Block>
Block get_block(const DriverDevMode* r, uint32_t off) {
  Block b;
  if (r) {
    move_bytes(b.bytes, r->bytes + off, sizeof b.bytes);
  } else {
    fill_zero(b.bytes, sizeof b.bytes);
  }
  return b;
}

template <typename Block>
void set_block(DriverDevMode* r, uint32_t off, const Block& b) {
  if (r) move_bytes(r->bytes + off, b.bytes, sizeof b.bytes);
}

uint32_t get_element(const DriverDevMode* r, uint32_t off, uint32_t element, uint32_t count, int32_t index) {
  if (!r || index < 0 || static_cast<uint32_t>(index) >= count) return 0;
  return load(r->bytes + off + element * static_cast<uint32_t>(index), element);
}

void set_element(DriverDevMode* r, uint32_t off, uint32_t element, uint32_t count, uint32_t max,
                 int32_t index, uint32_t value) {
  if (!r || index < 0 || static_cast<uint32_t>(index) >= count || value > max) return;
  store(r->bytes + off + element * static_cast<uint32_t>(index), element, value);
}

// ---- What the compiler checks about the tables ------------------------------

struct Span {
  uint32_t off, n;
};
constexpr Span kPrivate[] = {
#define PRN_DM_FIELD(name, off, n) {off, n},
#include "layout.def"
};

// The private fields follow each other without a gap from byte 220 to 6808.
constexpr bool private_extension_is_packed() {
  uint32_t at = kPublicSize;
  for (const Span& s : kPrivate) {
    if (s.off != at) return false;
    at += s.n;
  }
  return at == kRecordSize;
}
static_assert(private_extension_is_packed());

// Our DEVMODEW (the toolchain's on Windows) puts every member we use where
// the layout says.
static_assert(sizeof(DEVMODEW) == kPublicSize);
#define PRN_DM_PUBLIC(member, off, n) \
  static_assert(__builtin_offsetof(DEVMODEW, member) == (off) && sizeof(DEVMODEW::member) == (n), #member);
#include "layout.def"

constexpr bool fits(uint32_t field_bytes, uint32_t type_bytes) {
  return field_bytes <= type_bytes && field_bytes <= 4;
}

#define PRN_DM_FLAG(flag, word, bit, absent, form) static_assert((bit) < 8 * bytes::word, #flag);
#define PRN_DM_PLAIN_FLAG(name, fn, word, bit) static_assert((bit) < 8 * bytes::word, #name);
#define PRN_DM_VALUE(name, type, field, absent, read, write) \
  static_assert(fits(bytes::field, sizeof(type)), #name);
#define PRN_DM_PLAIN_VALUE(name, fn, type, field) static_assert(fits(bytes::field, sizeof(type)), #name);
#define PRN_DM_REPORTED(name, type, field) static_assert(fits(bytes::field, sizeof(type)), #name);
#define PRN_DM_TEXT(name, copy) \
  static_assert(bytes::name % 2 == 0 && (Copy::copy < Copy::truncating || bytes::name <= kHeldBytes), #name);
#define PRN_DM_PLAIN_TEXT(name, fn, field, copy)                                                        \
  static_assert(bytes::field % 2 == 0 && (Copy::copy < Copy::truncating || bytes::field <= kHeldBytes), \
                #name);
#define PRN_DM_ARRAY(name, field, element_bytes, count, max) \
  static_assert((element_bytes) * (count) == bytes::field && (element_bytes) <= 4, #name);
#define PRN_DM_BLOCK(name) static_assert(sizeof(DriverDevMode##name) == bytes::name, #name);
#include "accessors.def"

}  // namespace

WCHAR text_unit(const WCHAR* text, uint32_t index) {
  const byte* b = reinterpret_cast<const byte*>(text) + 2 * index;
  return static_cast<WCHAR>(b[0] | (b[1] << 8));
}

void init_record(DriverDevMode* record) {
  if (!record) return;
  fill_zero(record->bytes, kRecordSize);
  store(record->bytes + offset::dmSpecVersion, bytes::dmSpecVersion, kSpecVersion);
  store(record->bytes + offset::dmSize, bytes::dmSize, kPublicSize);
  store(record->bytes + offset::dmDriverExtra, bytes::dmDriverExtra, kDriverExtra);
}

// ---- Fields without a public accessor ---------------------------------------
#define PRN_DM_PLAIN_VALUE(name, fn, type, field)                           \
  type fn(const DriverDevMode* r) {                                         \
    return get_value<type>(r, offset::field, bytes::field, 0, as_stored()); \
  }                                                                         \
  void set_##fn(DriverDevMode* r, type v) { set_value<type>(r, offset::field, bytes::field, as_given(), v); }
#define PRN_DM_PLAIN_FLAG(name, fn, word, bit)                                                               \
  bool fn(const DriverDevMode* r) { return get_flag(r, offset::word, bytes::word, bit, 0, Form::one) != 0; } \
  void set_##fn(DriverDevMode* r, bool on) { put_flag(r, offset::word, bytes::word, bit, Form::one, on); }
#define PRN_DM_PLAIN_TEXT(name, fn, field, copy)                                 \
  const WCHAR* fn(const DriverDevMode* r) { return get_text(r, offset::field); } \
  void set_##fn(DriverDevMode* r, const WCHAR* t) { set_text(r, offset::field, bytes::field, Copy::copy, t); }
#include "accessors.def"

}  // namespace prn::devmode

// ---- The accessor family ------------------------------------------------------
using namespace prn::devmode;
using namespace prn::devmode::rules;

#define PRN_DM_FLAG(flag, word, bit, absent, form)                                                        \
  int32_t GetFlag##flag(const DriverDevMode* r) {                                                         \
    return get_flag(r, offset::word, bytes::word, bit, absent, Form::form);                               \
  }                                                                                                       \
  void SetFlag##flag(DriverDevMode* r) { put_flag(r, offset::word, bytes::word, bit, Form::form, true); } \
  void ClearFlag##flag(DriverDevMode* r) { put_flag(r, offset::word, bytes::word, bit, Form::form, false); }
#define PRN_DM_FLAG_GETTER(flag, word, bit, absent, form)                   \
  int32_t GetFlag##flag(const DriverDevMode* r) {                           \
    return get_flag(r, offset::word, bytes::word, bit, absent, Form::form); \
  }
#define PRN_DM_VALUE(name, type, field, absent, read, write)              \
  type Get##name(const DriverDevMode* r) {                                \
    return get_value<type>(r, offset::field, bytes::field, absent, read); \
  }                                                                       \
  void Set##name(DriverDevMode* r, type v) { set_value<type>(r, offset::field, bytes::field, write, v); }
#define PRN_DM_DERIVED(name, type, field, absent, read)                   \
  type Get##name(const DriverDevMode* r) {                                \
    return get_value<type>(r, offset::field, bytes::field, absent, read); \
  }
#define PRN_DM_REPORTED(name, type, field)                          \
  int32_t Get##name(const DriverDevMode* r, type* out) {            \
    return get_reported<type>(r, offset::field, bytes::field, out); \
  }                                                                 \
  int32_t Set##name(DriverDevMode* r, type v) {                     \
    return set_reported<type>(r, offset::field, bytes::field, v);   \
  }
#define PRN_DM_TEXT(name, copy)                                                        \
  const WCHAR* Get##name(const DriverDevMode* r) { return get_text(r, offset::name); } \
  void Set##name(DriverDevMode* r, const WCHAR* t) { set_text(r, offset::name, bytes::name, Copy::copy, t); }
#define PRN_DM_BLOCK(name)                                  \
  DriverDevMode##name Get##name(const DriverDevMode* r) {   \
    return get_block<DriverDevMode##name>(r, offset::name); \
  }                                                         \
  void Set##name(DriverDevMode* r, DriverDevMode##name b) { set_block(r, offset::name, b); }
#define PRN_DM_ARRAY(name, field, element_bytes, count, max)        \
  uint32_t Get##name(const DriverDevMode* r, int32_t i) {           \
    return get_element(r, offset::field, element_bytes, count, i);  \
  }                                                                 \
  void Set##name(DriverDevMode* r, int32_t i, uint32_t v) {         \
    set_element(r, offset::field, element_bytes, count, max, i, v); \
  }
#include "accessors.def"
