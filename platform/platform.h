// The one header through which relay/, devmode/ and settings/ see the system.
//
// win32api.h is the real <windows.h> on the Windows leg and our own POSIX
// implementation of the same subset on the other (CMake picks the directory).
// Subsystem code calls the system only through prn::os, whose functions carry
// the Win32 names: each one passes through the fault seam (tests can make the
// n-th call fail with a chosen error) and keeps count of the handles, global
// blocks, heap blocks and registry keys that are open, so tests can prove
// that nothing leaks.
#pragma once

#include "win32api.h"

#include <stdint.h>

// Wide literals: WCHAR is a 16-bit code unit on both legs, but the literal
// prefix that yields one differs (wchar_t on Windows, char16_t elsewhere).
#if defined(_WIN32)
#define PRN_WIDEN_(s) L##s
#else
#define PRN_WIDEN_(s) u##s
#endif
#define WSTR(s) PRN_WIDEN_(s)

namespace prn::os {

// One enumerator per row of calls.def, used to aim a fault at one call.
enum class Call : uint16_t {
#define PRN_CALL(kind, ret, name, params, args, fail, err) name,
#include "calls.def"
#undef PRN_CALL
  count_
};

// What the seam keeps count of.
enum class Resource : uint8_t { handle, global_block, heap_block, key, count_ };

namespace seam {

// Decides whether this call is the one to fail. Counts every call that
// matches the armed filter; returns true for the armed ordinal.
bool should_fail(Call call);
DWORD injected_error();
void note(Resource resource, long delta);

// Test-facing controls. arm(k) makes the k-th matching call from now on fail
// (k counts from 1) with the given error, or the row's own error when 0.
// only_call restricts counting to one call (Call::count_ means every call).
void arm(long k, DWORD error = 0, Call only_call = Call::count_);
void disarm();
long calls_seen();       // matching calls since the last arm()/count_calls()
long calls_seen(Call call);  // calls of this one kind since then, aimed at or not
void count_calls(Call only_call = Call::count_);  // count without failing
bool fired();            // did the armed failure happen?
long open(Resource resource);
const char* call_name(Call call);

}  // namespace seam

namespace detail {
// Closing a handle on the way out must not disturb the error the caller reads.
struct preserve_last_error {
  DWORD saved = ::GetLastError();
  ~preserve_last_error() { ::SetLastError(saved); }
};
// Freeing NULL succeeds without freeing anything, so it must not be counted.
inline bool frees_block(HGLOBAL g) { return g != nullptr; }
inline bool frees_block(HANDLE, DWORD, LPVOID p) { return p != nullptr; }
}  // namespace detail

#define PRN_SEAM_FAIL_(name, fail, err)                                      \
  if (seam::should_fail(Call::name)) {                                        \
    DWORD e_ = seam::injected_error();                                        \
    ::SetLastError(e_ ? e_ : (DWORD)(err));                                   \
    return fail;                                                              \
  }
#define PRN_SEAM_FAIL_REG_(name, err)                                         \
  if (seam::should_fail(Call::name)) {                                        \
    DWORD e_ = seam::injected_error();                                        \
    return (LSTATUS)(e_ ? e_ : (DWORD)(err));                                 \
  }

#define PRN_WRAP_PASS(ret, name, params, args, fail, err) \
  inline ret name params { return ::name args; }
#define PRN_WRAP_LASTERR(ret, name, params, args, fail, err) \
  inline ret name params {                                   \
    PRN_SEAM_FAIL_(name, fail, err)                          \
    return ::name args;                                      \
  }
#define PRN_WRAP_OPEN_HANDLE(ret, name, params, args, fail, err) \
  inline ret name params {                                       \
    PRN_SEAM_FAIL_(name, fail, err)                              \
    ret r_ = ::name args;                                        \
    if (r_ != (fail)) seam::note(Resource::handle, 1);           \
    return r_;                                                   \
  }
#define PRN_WRAP_CLOSE_HANDLE(ret, name, params, args, fail, err) \
  inline ret name params {                                        \
    PRN_SEAM_FAIL_(name, fail, err)                               \
    ret r_ = ::name args;                                         \
    if (r_) seam::note(Resource::handle, -1);                     \
    return r_;                                                    \
  }
#define PRN_WRAP_GLOBAL_ALLOC(ret, name, params, args, fail, err) \
  inline ret name params {                                        \
    PRN_SEAM_FAIL_(name, fail, err)                               \
    ret r_ = ::name args;                                         \
    if (r_) seam::note(Resource::global_block, 1);                \
    return r_;                                                    \
  }
#define PRN_WRAP_GLOBAL_FREE(ret, name, params, args, fail, err) \
  inline ret name params {                                       \
    PRN_SEAM_FAIL_(name, fail, err)                              \
    ret r_ = ::name args;                                        \
    if (!r_ && detail::frees_block args) seam::note(Resource::global_block, -1); \
    return r_;                                                   \
  }
#define PRN_WRAP_HEAP_ALLOC(ret, name, params, args, fail, err) \
  inline ret name params {                                      \
    PRN_SEAM_FAIL_(name, fail, err)                             \
    ret r_ = ::name args;                                       \
    if (r_) seam::note(Resource::heap_block, 1);                \
    return r_;                                                  \
  }
#define PRN_WRAP_HEAP_FREE(ret, name, params, args, fail, err) \
  inline ret name params {                                     \
    PRN_SEAM_FAIL_(name, fail, err)                            \
    ret r_ = ::name args;                                      \
    if (r_ && detail::frees_block args) seam::note(Resource::heap_block, -1); \
    return r_;                                                 \
  }
#define PRN_WRAP_REG(ret, name, params, args, fail, err) \
  inline ret name params {                               \
    PRN_SEAM_FAIL_REG_(name, err)                        \
    return ::name args;                                  \
  }
#define PRN_WRAP_REG_OPEN(ret, name, params, args, fail, err) \
  inline ret name params {                                    \
    PRN_SEAM_FAIL_REG_(name, err)                             \
    ret r_ = ::name args;                                     \
    if (r_ == ERROR_SUCCESS) seam::note(Resource::key, 1);    \
    return r_;                                                \
  }
// Closing a predefined root succeeds but never opened anything: not counted.
inline bool is_predefined_key(HKEY k) {
  return reinterpret_cast<ULONG_PTR>(k) - reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) < 0x100;
}
#define PRN_WRAP_REG_CLOSE(ret, name, params, args, fail, err)                     \
  inline ret name params {                                                         \
    PRN_SEAM_FAIL_REG_(name, err)                                                  \
    ret r_ = ::name args;                                                          \
    if (r_ == ERROR_SUCCESS && !is_predefined_key args) seam::note(Resource::key, -1); \
    return r_;                                                                     \
  }

#define PRN_CALL(kind, ret, name, params, args, fail, err) PRN_WRAP_##kind(ret, name, params, args, fail, err)
#include "calls.def"
#undef PRN_CALL

}  // namespace prn::os
