// Kernel-object handles of the POSIX layer.
//
// A HANDLE is an index into one process-wide table plus a generation, so a
// closed, stale or forged handle is recognised and refused with
// ERROR_INVALID_HANDLE instead of being followed. Objects are reference
// counted: closing a handle drops the table's reference, and an object that a
// blocked call still uses lives until that call returns.
#pragma once

#include "win32api.h"

#include <memory>

namespace prn::posix {

enum class Kind : uint8_t { pipe, thread, event, global, any };

class Object {
 public:
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
  // WaitForSingleObject on this object; the default says it cannot be waited on.
  virtual DWORD wait(DWORD milliseconds);
  // Called once, when CloseHandle removes the handle. The object may live on
  // while a blocked call still holds it; this is where such calls are woken.
  virtual void closed() {}
};

// Adds an object to the table; returns NULL (ERROR_NOT_ENOUGH_MEMORY) when full.
HANDLE insert_handle(std::shared_ptr<Object> object);
// The object behind a handle if it is open and of the kind asked for
// (Kind::any accepts every kind); else null with ERROR_INVALID_HANDLE set.
std::shared_ptr<Object> lookup_handle(HANDLE handle, Kind kind);
template <typename T>
std::shared_ptr<T> lookup_as(HANDLE handle, Kind kind) {
  return std::static_pointer_cast<T>(lookup_handle(handle, kind));
}
// Removes the handle; returns the object (null and ERROR_INVALID_HANDLE when
// the handle is not open or not of the kind asked for).
std::shared_ptr<Object> remove_handle(HANDLE handle, Kind kind);
// How many handles are open, of one kind or of all.
size_t open_handle_count(Kind kind);

// Thread-local last error, shared by every file of the layer.
inline DWORD fail(DWORD error) {
  SetLastError(error);
  return error;
}

}  // namespace prn::posix
