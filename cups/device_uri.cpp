#include "device_uri.h"

#include "prnrelay_protocol.h"
#include "tools/common/utf.h"

#include <charconv>
#include <string_view>

namespace prn::cups {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// A name the relay's pipe takes as written: one component, no control
// characters, valid UTF-8, and nothing Win32 would strip from its end (a
// trailing dot or space names another pipe).
bool check_name(const std::string& name, std::string* error) {
  if (name.empty()) {
    *error = "the device URI names no pipe: use prnrelay:/NAME";
    return false;
  }
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      *error = "the pipe name in the device URI may not hold '/', '\\' or control characters";
      return false;
    }
  if (name.back() == '.' || name.back() == ' ') {
    *error = "the pipe name in the device URI may not end with a dot or a space";
    return false;
  }
  const auto wide = utf::to_utf16(name);
  if (utf::to_utf8(wide.data(), wide.size()) != name) {
    *error = "the pipe name in the device URI is not valid UTF-8";
    return false;
  }
  if (wide.size() > PRNRELAY_PIPE_NAME_SYSTEM_MAX) {
    *error = "the pipe name in the device URI is " + std::to_string(wide.size()) +
             " characters long; the system makes pipes of at most " +
             std::to_string(PRNRELAY_PIPE_NAME_SYSTEM_MAX);
    return false;
  }
  return true;
}

bool parse_option(std::string_view option, DeviceUri* out, std::string* error) {
  const size_t eq = option.find('=');
  const std::string_view key = option.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
  if (key == "wait") {
    uint32_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds > kMaxWaitSeconds) {
      *error = "wait= in the device URI takes whole seconds from 0 to " + std::to_string(kMaxWaitSeconds);
      return false;
    }
    out->wait_seconds = seconds;
    return true;
  }
  *error = "unknown option '" + std::string(key) + "' in the device URI (known: wait=SECONDS)";
  return false;
}

}  // namespace

bool parse_device_uri(const std::string& uri, DeviceUri* out, std::string* error) {
  const std::string prefix = std::string(kScheme) + ":/";
  *out = DeviceUri{};
  if (uri.compare(0, prefix.size(), prefix) != 0 || uri.compare(prefix.size(), 1, "/") == 0) {
    *error = "the device URI '" + uri + "' is not of the form prnrelay:/NAME";
    return false;
  }
  const std::string_view rest = std::string_view(uri).substr(prefix.size());
  const size_t q = rest.find('?');
  if (!percent_decode(rest.substr(0, q), &out->name)) {
    *error = "the device URI '" + uri + "' has a bad %-escape";
    return false;
  }
  if (!check_name(out->name, error)) return false;
  if (q == std::string_view::npos) return true;
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    if (!parse_option(query.substr(0, amp), out, error)) return false;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return true;
}

}  // namespace prn::cups
