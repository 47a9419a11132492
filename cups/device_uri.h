// The backend's device URI: prnrelay:/NAME[?wait=SECONDS].
#pragma once

#include <cstdint>
#include <string>

namespace prn::cups {

inline constexpr char kScheme[] = "prnrelay";
inline constexpr uint32_t kDefaultWaitSeconds = 10;
inline constexpr uint32_t kMaxWaitSeconds = 86400;

struct DeviceUri {
  std::string name;  // the pipe's last part, UTF-8: \\.\pipe\NAME
  uint32_t wait_seconds = kDefaultWaitSeconds;  // for a busy or absent relay
};

// Parses uri; false with a sentence for the ERROR: line when it is no
// device URI of ours.
bool parse_device_uri(const std::string& uri, DeviceUri* out, std::string* error);

}  // namespace prn::cups
