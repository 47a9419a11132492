// Placeholder until this part of the POSIX layer is written: every call
// fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "handle_table.h"

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI SetEvent(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI ResetEvent(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // extern "C"
