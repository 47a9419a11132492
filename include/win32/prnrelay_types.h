/* prnrelay on Windows: the types of <windows.h>. */
#ifndef PRNRELAY_TYPES_H
#define PRNRELAY_TYPES_H

#include <windows.h>

typedef WCHAR prnrelay_wchar;
typedef HWND prnrelay_window;
#define PRNRELAY_API

/* A wide literal of prnrelay_wchar units (L"..." on Windows). */
#define PRNRELAY_TEXT_(text) L##text
#define PRNRELAY_TEXT(text) PRNRELAY_TEXT_(text)

#endif /* PRNRELAY_TYPES_H */
