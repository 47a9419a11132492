// UTF-8 and UTF-16, for the tool and the tests, converted as Windows
// converts them: a lone surrogate becomes U+FFFD in UTF-8 (as
// WideCharToMultiByte does without WC_ERR_INVALID_CHARS), and every
// ill-formed UTF-8 sequence one U+FFFD in UTF-16, one for each maximal
// subpart (a lead byte with the continuation bytes that could still have
// completed it).
#pragma once

#include "platform.h"

#include <string>
#include <string_view>

namespace prn::utf {

std::basic_string<WCHAR> to_utf16(std::string_view utf8);
std::string to_utf8(const WCHAR* text, size_t units);

}  // namespace prn::utf
