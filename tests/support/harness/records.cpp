/*
 * Builds and reads test records byte by byte, so the result does not depend on alignment or the
 * host's byte order.
 */
#include "support/harness/records.h"

namespace prn::test {

DWORD u32_at(const Bytes& b, size_t at) {
  DWORD v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) v |= DWORD(b[at + i]) << (8 * i);
  return v;
}

void put_u32(Bytes& b, size_t at, DWORD v) {
  for (size_t i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

DWORD kind_of(const Bytes& record) { return record.size() < 4 ? 0xFFFFFFFF : u32_at(record); }

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  // The i >> 8 term keeps blocks of 256 bytes from repeating: with seed 1, byte 0 is 31 and byte
  // 256 is 32.
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

Bytes make_record(DWORD kind, size_t size, uint8_t seed) {
  Bytes b = pattern(size, seed);
  put_u32(b, 0, kind);
  return b;
}

}  // namespace prn::test
