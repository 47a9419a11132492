// The device-mode record and its accessors.
//
// A DriverDevMode is the Windows public DEVMODEW (220 bytes) followed by the
// driver family's private extension (6588 bytes), byte-packed and
// little-endian. Separately built driver components read the same bytes, so
// the layout (layout.def) is fixed to the byte and the bit. The type has byte
// alignment: it lies over whatever bytes the caller holds, and every field is
// read and written a byte at a time, never through a wider pointer.
//
// Every accessor accepts a null record: getters then answer a fixed default and
// setters do nothing. The functions have C linkage for the components that
// link them; none of them is exported from the DLL.
//
// Text getters answer a pointer into the record. TextE1 starts at an odd
// offset, so read any such pointer a byte pair at a time (text_unit below),
// not by dereferencing it as a WCHAR.
#pragma once

#include <stdint.h>

#include "platform.h"

namespace prn::devmode {

inline constexpr uint32_t kPublicSize = 220;    // DEVMODEW, what dmSize says
inline constexpr uint32_t kDriverExtra = 6588;  // the private extension, what dmDriverExtra says
inline constexpr uint32_t kRecordSize = kPublicSize + kDriverExtra;  // 6808
inline constexpr uint16_t kSpecVersion = 0x0401;  // DM_SPECVERSION of the DEVMODEW we lay down

// Where each field lives: offset::X and bytes::X for every row of layout.def.
namespace offset {
#define PRN_DM_PUBLIC(member, off, n) inline constexpr uint32_t member = off;
#define PRN_DM_FIELD(name, off, n) inline constexpr uint32_t name = off;
#include "layout.def"
}  // namespace offset
namespace bytes {
#define PRN_DM_PUBLIC(member, off, n) inline constexpr uint32_t member = n;
#define PRN_DM_FIELD(name, off, n) inline constexpr uint32_t name = n;
#include "layout.def"
}  // namespace bytes

}  // namespace prn::devmode

// The record, as bytes: at least kRecordSize of them, any alignment.
struct DriverDevMode {
  unsigned char bytes[prn::devmode::kRecordSize];
};
static_assert(sizeof(DriverDevMode) == 6808 && alignof(DriverDevMode) == 1);

// The 92-byte block, handed by value.
struct DriverDevModeBlockC {
  unsigned char bytes[prn::devmode::bytes::BlockC];
};

// ---- The accessor family (generated from accessors.def) ---------------------
extern "C" {
#define PRN_DM_FLAG(flag, word, bit, absent, form)    \
  int32_t GetFlag##flag(const DriverDevMode* record); \
  void SetFlag##flag(DriverDevMode* record);          \
  void ClearFlag##flag(DriverDevMode* record);
#define PRN_DM_FLAG_GETTER(flag, word, bit, absent, form) int32_t GetFlag##flag(const DriverDevMode* record);
#define PRN_DM_VALUE(name, type, field, absent, read, write) \
  type Get##name(const DriverDevMode* record);               \
  void Set##name(DriverDevMode* record, type value);
#define PRN_DM_DERIVED(name, type, field, absent, read) type Get##name(const DriverDevMode* record);
#define PRN_DM_REPORTED(name, type, field)                      \
  int32_t Get##name(const DriverDevMode* record, type* result); \
  int32_t Set##name(DriverDevMode* record, type value);
#define PRN_DM_TEXT(name, copy)                        \
  const WCHAR* Get##name(const DriverDevMode* record); \
  void Set##name(DriverDevMode* record, const WCHAR* text);
#define PRN_DM_BLOCK(name)                                    \
  DriverDevMode##name Get##name(const DriverDevMode* record); \
  void Set##name(DriverDevMode* record, DriverDevMode##name block);
#define PRN_DM_ARRAY(name, field, element_bytes, count, max)      \
  uint32_t Get##name(const DriverDevMode* record, int32_t index); \
  void Set##name(DriverDevMode* record, int32_t index, uint32_t value);
#include "accessors.def"
}  // extern "C"

namespace prn::devmode {

// Fields without a public accessor: the printer number, the protected-mode
// root switch, the user's SID text and the device name. Same conventions as
// the family above (null record: 0, false, null; setters then do nothing).
// set_user_sid leaves the field unchanged for a text of 256 characters or
// more; set_device_name takes up to 32 characters (a full field keeps no
// terminator) and zero-fills the rest.
#define PRN_DM_PLAIN_VALUE(name, fn, type, field) \
  type fn(const DriverDevMode* record);           \
  void set_##fn(DriverDevMode* record, type value);
#define PRN_DM_PLAIN_FLAG(name, fn, word, bit) \
  bool fn(const DriverDevMode* record);        \
  void set_##fn(DriverDevMode* record, bool on);
#define PRN_DM_PLAIN_TEXT(name, fn, field, copy) \
  const WCHAR* fn(const DriverDevMode* record);  \
  void set_##fn(DriverDevMode* record, const WCHAR* text);
#include "accessors.def"

// Code unit `index` of a text that may start at any byte (a text getter's
// answer, a field read in place). Reads two bytes; never a misaligned WCHAR.
WCHAR text_unit(const WCHAR* text, uint32_t index);

// Lays down a new record over kRecordSize bytes: all zero except dmSpecVersion,
// dmSize (220) and dmDriverExtra (6588), the sizes peers copy by.
void init_record(DriverDevMode* record);

}  // namespace prn::devmode
