/* prnrelay on Windows: the types of <windows.h>. */
#ifndef PRNRELAY_TYPES_H
#define PRNRELAY_TYPES_H

#include <windows.h>

typedef WCHAR prnrelay_wchar;
typedef HWND prnrelay_window;
#define PRNRELAY_API

#endif /* PRNRELAY_TYPES_H */
