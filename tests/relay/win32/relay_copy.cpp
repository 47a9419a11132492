// The shipped prnrelay.dll, copied beside the test under a name of its own.
#include "relay/fixture.h"

namespace prn::test {
namespace {

std::wstring copy_name() {
  static long n = 0;
  return L"prnrelay-copy-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n) + L".dll";
}

template <typename Fn>
Fn proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

RelayCopy::RelayCopy() {
  std::wstring name = copy_name();
  if (!CopyFileW(L"prnrelay.dll", name.c_str(), TRUE)) return;
  path_.assign(name.begin(), name.end());
  HMODULE module = LoadLibraryW(name.c_str());
  module_ = module;
  if (!module) return;
  wait = proc<WaitFn>(module, "WaitForPrnPipe");
  end = proc<EndFn>(module, "EndWaitPrnPipe");
  priority = proc<PriorityFn>(module, "SetListeningPriority");
}

RelayCopy::~RelayCopy() {
  if (module_) unload();
  std::wstring name(path_.begin(), path_.end());
  if (!name.empty()) DeleteFileW(name.c_str());  // fails while still mapped; the name is never reused
}

void RelayCopy::unload() {
  FreeLibrary(static_cast<HMODULE>(module_));
  module_ = nullptr;
  wait = nullptr;
  end = nullptr;
  priority = nullptr;
}

bool RelayCopy::mapped() const {
  std::wstring name(path_.begin(), path_.end());
  return GetModuleHandleW(name.c_str()) != nullptr;
}

}  // namespace prn::test
