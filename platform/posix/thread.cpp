// Placeholder until this part of the POSIX layer is written: every call
// fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "handle_table.h"

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD WINAPI ResumeThread(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI SetThreadPriority(HANDLE, int) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

int WINAPI GetThreadPriority(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI GetExitCodeThread(HANDLE, LPDWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD WINAPI GetCurrentThreadId(void) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD WINAPI GetCurrentProcessId(void) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

void WINAPI Sleep(DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

ULONGLONG WINAPI GetTickCount64(void) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // extern "C"
