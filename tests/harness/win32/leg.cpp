/*
 * Does the environment and directory work through the wide Win32 calls, converting UTF-8 names and
 * values on the way in and out.
 */
#include "harness/leg.h"

#include "support/support.h"

namespace prn::test {

void set_variable(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(W(name).c_str(), value.empty() ? nullptr : W(value).c_str());
}

std::string variable(const std::string& name) {
  WCHAR buffer[4096];
  const DWORD n = GetEnvironmentVariableW(W(name).c_str(), buffer, static_cast<DWORD>(std::size(buffer)));
  // When the buffer is too small, n is the size needed, terminator included, so such a value reads
  // as empty.
  return n && n < std::size(buffer) ? U8(wstring(buffer, n)) : "";
}

std::string private_directory() {
  WCHAR temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (!n || n > MAX_PATH) return "";
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string dir = U8(wstring(temp, n)) + U8(unique_name("prnt-harness"));
    // Creation fails if the name exists, so success means the directory is new.
    if (CreateDirectoryW(W(dir).c_str(), nullptr)) return dir;
  }
  return "";
}

}  // namespace prn::test
