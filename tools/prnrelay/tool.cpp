#include "tool.h"

#include "tools/common/devmode_file.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

namespace prn::tool {

int fail(const std::string& what) {
  std::fprintf(stderr, "prnrelay: %s\n", what.c_str());
  return kFailed;
}

int fail_system(const std::string& what, DWORD error) {
  return fail(what + ": error " + std::to_string(error) + ": " + error_text(error));
}

int usage(const std::string& what) {
  std::fprintf(stderr, "prnrelay: %s\nRun with --help for more information.\n", what.c_str());
  return kUsage;
}

// Accepts an optional minus sign and digits, nothing else: no plus sign, spaces or prefix. out is
// written only on success.
bool parse_decimal(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (i == text.size()) return false;
  constexpr uint64_t kLimit = uint64_t(1) << 63;  // the magnitude of INT64_MIN
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never passes 2^63. That exact magnitude is let through here
    // for INT64_MIN and refused below when there is no minus sign.
    if (v > (kLimit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (!negative && v == kLimit) return false;
  // Negating as unsigned is defined for every v, including 2^63, which has no positive int64_t
  // form.
  const int64_t value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

void decimal_option(CLI::Option* option, int64_t lo, int64_t hi) {
  const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  // CLI11 would read "010" as octal and "0x20" as hex: hand it the canonical
  // decimal text instead.
  option->transform(CLI::Validator(
      [lo, hi, range](std::string& text) {
        int64_t v = 0;
        // For CLI11 a returned text is the error message and an empty string means the value is
        // accepted.
        if (!parse_decimal(text, lo, hi, v)) return "takes " + range + " (decimal), not " + text;
        text = std::to_string(v);
        return std::string();
      },
      "DECIMAL"));
}

bool read_file(const std::string& path, Bytes& out, std::string& error) {
  if (path == "-") {
    // Without binary mode, Windows would alter line endings and stop at a Ctrl-Z byte.
    binary_stdin();
    Bytes bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      error = "cannot read standard input";
      return false;
    }
    out = std::move(bytes);
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  out = std::move(bytes);
  return true;
}

bool load_record(const std::string& path, tools::DevModeBytes& out, std::string& error) {
  if (path != "-") return tools::load_devmode(path, out, &error);
  Bytes bytes;
  return read_file(path, bytes, error) && tools::adopt_devmode(std::move(bytes), "standard input", out, &error);
}

CLI::Validator input_path() {
  return CLI::Validator(
      [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE or -");
}

std::string output_problem(const std::string& path, Replace replace) {
  return path == "-" ? std::string() : file_problem(path, replace);
}

bool write_output(const std::string& path, const uint8_t* data, size_t size, std::string& error, Replace replace) {
  if (path != "-") {
    error = file_problem(path, replace);
    return error.empty() && write_file_atomically(path, data, size, error, replace);
  }
  binary_stdout();
  if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) {
    error = "cannot write to standard output";
    return false;
  }
  return true;
}

CLI::Validator output_path() {
  return CLI::Validator(
      [](const std::string& path) {
        return path.empty() ? std::string("an empty path names no file (- is standard output)") : std::string();
      },
      "FILE or -");
}

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

uint32_t fnv1a(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  // 32-bit FNV-1a: the XOR comes before the multiplication, which wraps at 2^32. Empty input
  // returns the starting value.
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

namespace {

// Printable text up to the first terminator, or nothing when it is not text;
// `strict` also refuses DEL and the C1 controls.
bool printable_utf8(const uint8_t* data, size_t size, std::string& text, bool strict = false) {
  size_t end = 0;
  while (end < size && data[end]) ++end;
  for (size_t i = end; i < size; ++i)
    if (data[i]) return false;  // bytes after the terminator: not a plain text
  std::string s(reinterpret_cast<const char*>(data), end);
  if (narrow(widen(s)) != s) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t') return false;
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (strict && (c == 0x7F || c1)) return false;
  }
  text = std::move(s);
  return true;
}

bool printable_utf16(const uint8_t* data, size_t size, std::string& text) {
  if (size < 4 || size % 2) return false;
  wstring w;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    WCHAR c = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    // Only printable ASCII passes, which keeps plain byte text out: the bytes of "ab" form 0x6261.
    if (c < 0x20 || c > 0x7E) return false;
    w.push_back(c);
  }
  for (; i < size; ++i)
    if (data[i]) return false;
  // A single character is too weak a sign of text: 41 00 00 00 could as well be a small number.
  if (w.size() < 2) return false;
  text = narrow(w);
  return true;
}

}  // namespace

bool as_text(const uint8_t* data, size_t size, std::string& text) { return printable_utf8(data, size, text); }

std::string quote_text(const std::string& s, size_t limit) {
  static const bool terminal = stdout_is_terminal();
  std::string out = "\"";
  size_t shown = 0;
  char code[8];
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80 && shown++ == limit) return out + "\"...";
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    // A backslash stays as it is: Windows paths are the usual stored text.
    if (c == '"') {
      out += "\\\"";
    } else if (terminal && c == '\t') {
      out += "\\t";
    } else if (terminal && c == '\n') {
      out += "\\n";
    } else if (terminal && c == '\r') {
      out += "\\r";
    } else if (terminal && (c < 0x20 || c == 0x7F)) {
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else if (terminal && c1) {
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(s[++i]));
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string preview(const uint8_t* data, size_t size, size_t limit) {
  if (size == 0) return "(empty)";
  std::string text;
  if (printable_utf16(data, size, text)) return "u" + quote_text(text, limit);
  if (printable_utf8(data, size, text, true)) return quote_text(text, limit);
  const size_t shown = size < limit / 2 ? size : limit / 2;
  return "hex " + hex(data, shown) + (shown < size ? "..." : "");
}

}  // namespace prn::tool
