/*
 * Makes device-mode records and moves them between memory, files and hex text. load_devmode reads
 * a whole file and passes the bytes to adopt_devmode, which holds the length check for both entry
 * points. Failures go through fail, and the output buffers are assigned after the last check, so a
 * refused input leaves the caller's data as it was.
 */
#include "tools/common/devmode_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace prn::tools {
namespace {

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DevModeBytes new_devmode() {
  DevModeBytes d;
  d.bytes.resize(devmode::kRecordSize);
  devmode::init_record(d.record());
  return d;
}

bool load_devmode(const std::string& path, DevModeBytes& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(error, "cannot read " + path);
  return adopt_devmode(std::move(bytes), path, out, error);
}

bool adopt_devmode(std::vector<unsigned char> bytes, const std::string& source, DevModeBytes& out,
                   std::string* error) {
  // Only a short buffer is refused. Bytes past the record are kept, so what a driver appended
  // survives a load and a save.
  if (bytes.size() < devmode::kRecordSize) {
    return fail(error, source + " holds " + std::to_string(bytes.size()) + " bytes, a record needs " +
                           std::to_string(devmode::kRecordSize));
  }
  out.bytes = std::move(bytes);
  return true;
}

bool save_devmode(const std::string& path, const DevModeBytes& in, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(error, "cannot create " + path);
  out.write(reinterpret_cast<const char*>(in.bytes.data()), static_cast<std::streamsize>(in.bytes.size()));
  // Closing flushes what the stream still buffers, so a write that fails only now, as on a full
  // disk, is seen by the test below.
  out.close();
  if (!out) return fail(error, "cannot write " + path);
  return true;
}

std::string hex_image(const unsigned char* bytes, std::size_t size) {
  std::string text;
  char cell[24];
  for (std::size_t off = 0; off < size; off += 16) {
    std::snprintf(cell, sizeof cell, "%04lx:", static_cast<unsigned long>(off));
    text += cell;
    for (std::size_t i = off; i < size && i < off + 16; ++i) {
      std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
      text += cell;
    }
    text += '\n';
  }
  return text;
}

bool parse_hex_image(const std::string& text, std::vector<unsigned char>& out, std::string* error) {
  std::vector<unsigned char> bytes;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail(error, where + ": no offset");
    std::size_t offset = 0;
    for (std::size_t i = 0; i < colon; ++i) {
      const int d = hex_digit(line[i]);
      if (d < 0) return fail(error, where + ": bad offset");
      offset = offset * 16 + static_cast<std::size_t>(d);
    }
    // The offset must equal the count of bytes read so far, which catches a lost or repeated line:
    // after one full line the next must say 0010.
    if (offset != bytes.size()) return fail(error, where + ": offset out of sequence");
    for (std::size_t i = colon + 1; i < line.size();) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      const int hi = hex_digit(line[i]);
      // A lone digit at the line's end gives -1 here, not a read past the end, and so a bad byte.
      const int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
      if (hi < 0 || lo < 0) return fail(error, where + ": bad byte");
      bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
      i += 2;
    }
  }
  out = std::move(bytes);
  return true;
}

}  // namespace prn::tools
