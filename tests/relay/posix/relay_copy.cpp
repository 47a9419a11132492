// The shipped libprnrelay.so, copied into a directory of this process's own.
#include "relay/fixture.h"

#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>

namespace prn::test {

RelayCopy::RelayCopy() {
  // A directory of our own (0700, made anew), so no one else's file is loaded.
  std::string dir = (std::filesystem::temp_directory_path() / "prnrelay-copy-XXXXXX").string();
  if (!mkdtemp(dir.data())) return;
  path_ = dir + "/libprnrelay-copy.so";
  std::error_code e;
  if (!std::filesystem::copy_file(PRN_RELAY_SO, path_, e)) return;
  module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) return;
  wait = reinterpret_cast<WaitFn>(dlsym(module_, "WaitForPrnPipe"));
  end = reinterpret_cast<EndFn>(dlsym(module_, "EndWaitPrnPipe"));
  priority = reinterpret_cast<PriorityFn>(dlsym(module_, "SetListeningPriority"));
}

RelayCopy::~RelayCopy() {
  if (module_) unload();
  std::error_code e;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), e);
}

void RelayCopy::unload() {
  dlclose(module_);
  module_ = nullptr;
  wait = nullptr;
  end = nullptr;
  priority = nullptr;
}

bool RelayCopy::mapped() const {
  void* again = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again) dlclose(again);
  return again != nullptr;
}

}  // namespace prn::test
