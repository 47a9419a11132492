#include "shared.h"

namespace prn::posix {

// Interim folding (ASCII and Latin-1); replaced by the full BMP table.
WCHAR upcase(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
  return c;
}

}  // namespace prn::posix
