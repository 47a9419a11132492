// Placeholder until this part of the POSIX layer is written: every call
// fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "handle_table.h"

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT, SIZE_T) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LPVOID WINAPI GlobalLock(HGLOBAL) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI GlobalUnlock(HGLOBAL) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

SIZE_T WINAPI GlobalSize(HGLOBAL) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

HANDLE WINAPI GetProcessHeap(void) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // extern "C"
