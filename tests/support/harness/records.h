// Records as the tests build and read them: bytes, the wire's little-endian
// words, and payloads with a pattern that tells records apart.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace prn::test {

using Bytes = std::vector<uint8_t>;

// The little-endian word at `at`; bytes past the end count as 0.
DWORD u32_at(const Bytes& b, size_t at = 0);
// Writes what fits of the word at `at`.
void put_u32(Bytes& b, size_t at, DWORD v);
// A record's kind: its first word; 0xFFFFFFFF for fewer than four bytes.
DWORD kind_of(const Bytes& record);

Bytes pattern(size_t size, uint8_t seed);
// A record of the given kind and total size, its payload a pattern.
Bytes make_record(DWORD kind, size_t size, uint8_t seed = 1);

}  // namespace prn::test
