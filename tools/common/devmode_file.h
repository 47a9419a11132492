// Device-mode records as files and as hex text, for the tool and the tests.
//
// A record file holds the record's bytes and nothing else: at least 6808 of
// them (a driver may append more). The hex form is the one the checked-in
// fixtures use: one line per 16 bytes, "offset: bb bb ...", offset in hex.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "devmode/devmode.h"

namespace prn::tools {

// A record as a growable byte buffer that DriverDevMode lies over.
struct DevModeBytes {
  std::vector<unsigned char> bytes;

  DriverDevMode* record() { return reinterpret_cast<DriverDevMode*>(bytes.data()); }
  const DriverDevMode* record() const { return reinterpret_cast<const DriverDevMode*>(bytes.data()); }
};

// A new record: dmSize 220, dmDriverExtra 6588, everything else zero.
DevModeBytes new_devmode();

// Reads a record file. Fails (false, with a reason) when the file cannot be
// read or is shorter than a record; `out` is then left as it was.
bool load_devmode(const std::string& path, DevModeBytes& out, std::string* error = nullptr);

// The same for bytes already read from `source` (a path, "standard input").
bool adopt_devmode(std::vector<unsigned char> bytes, const std::string& source, DevModeBytes& out,
                   std::string* error = nullptr);

// Writes every byte of the buffer; false when the file cannot be written whole.
bool save_devmode(const std::string& path, const DevModeBytes& in, std::string* error = nullptr);

// The hex form of a byte buffer, and back. parse_hex_image fails on a line
// that is not "offset: bytes", an offset out of sequence or a bad byte.
std::string hex_image(const unsigned char* bytes, std::size_t size);
bool parse_hex_image(const std::string& text, std::vector<unsigned char>& out, std::string* error = nullptr);

}  // namespace prn::tools
