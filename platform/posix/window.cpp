// Placeholder until this part of the POSIX layer is written: every call
// fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "handle_table.h"

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI UnregisterClassW(LPCWSTR, HINSTANCE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI DestroyWindow(HWND) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI IsWindow(HWND) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD WINAPI GetWindowThreadProcessId(HWND, LPDWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND, int, LONG_PTR) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND, int) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI GetMessageW(LPMSG, HWND, UINT, UINT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI PeekMessageW(LPMSG, HWND, UINT, UINT, UINT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI TranslateMessage(const MSG*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LRESULT WINAPI DispatchMessageW(const MSG*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

void WINAPI PostQuitMessage(int) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL WINAPI PostMessageW(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI PostThreadMessageW(DWORD, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LRESULT WINAPI SendMessageW(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

LRESULT WINAPI SendMessageTimeoutW(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL WINAPI InSendMessage(void) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // extern "C"

namespace prn::posix {
void release_thread_state() {}
}  // namespace prn::posix
