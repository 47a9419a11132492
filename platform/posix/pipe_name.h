// Pipe names: what "\\.\pipe\NAME" means after Win32's path normalisation,
// the case-folded form two spellings compare by, and the file stem that
// stands for the name in the runtime directory.
#pragma once

#include "win32api.h"

#include <string>

namespace prn::posix {

using u16string = std::basic_string<WCHAR>;

constexpr size_t kMaxPipeNameChars = 256;  // after the prefix

struct PipeName {
  u16string folded;  // after the prefix, upper-cased
  std::string stem;  // file name stem in the runtime directory
};

// What each call answers for a name it cannot use (they differ on Windows).
struct NameErrors {
  DWORD missing, not_pipe, empty;
};

// 0 with *out filled, else the Win32 error for the name.
DWORD check_pipe_name(LPCWSTR name, PipeName* out, const NameErrors& errors);

}  // namespace prn::posix
