// Modules: references that keep a shared object loaded.
//
// An HMODULE is the dlopen handle of the object; each reference handed out
// is one dlopen, given back by FreeLibrary's dlclose. Handles are known by
// count, so FreeLibrary refuses one it never handed out (or handed out
// fewer times) instead of passing it to dlclose.
#include "handle_table.h"
#include "shared.h"

#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <new>

namespace prn::posix {
namespace {

struct References {
  std::mutex mutex;
  std::map<void*, long> count;
};

References& references() {
  static References* r = new References;  // never destroyed: modules may be freed during exit
  return *r;
}

// One more reference to the object that holds `address`, or null.
void* reference_at(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (!::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return nullptr;
  // The program itself has an empty name; it is never unloaded.
  const char* name = map->l_name && map->l_name[0] ? map->l_name : nullptr;
  return ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module) *module = nullptr;
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (!module || (flags & ~kKnown) ||
      (flags & GET_MODULE_HANDLE_EX_FLAG_PIN && flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
    return fail(ERROR_INVALID_PARAMETER), FALSE;
  // Only the program (a null name) and modules found by address are known here.
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) && name) return fail(ERROR_MOD_NOT_FOUND), FALSE;
  void* handle = flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS ? reference_at(name)
                                                                  : ::dlopen(nullptr, RTLD_LAZY);
  if (!handle) return fail(ERROR_MOD_NOT_FOUND), FALSE;
  if (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) {
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
      Dl_info info;
      link_map* map = nullptr;
      if (::dladdr1(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS ? name : nullptr, &info,
                    reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map && map->l_name && map->l_name[0])
        ::dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
    ::dlclose(handle);
  } else {
    References& r = references();
    std::lock_guard lock(r.mutex);
    try {
      r.count[handle]++;
    } catch (const std::bad_alloc&) {
      ::dlclose(handle);
      return fail(ERROR_NOT_ENOUGH_MEMORY), FALSE;
    }
  }
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  References& r = references();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.count.find(module);
    if (it == r.count.end()) return fail(ERROR_INVALID_HANDLE), FALSE;
    if (--it->second == 0) r.count.erase(it);
  }
  return ::dlclose(module) == 0 ? TRUE : (fail(ERROR_INVALID_HANDLE), FALSE);
}

}  // extern "C"
