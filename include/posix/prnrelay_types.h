/* prnrelay on other systems: the same-sized equivalents of its POSIX layer
 * (a UTF-16 code unit, an opaque window pointer). */
#ifndef PRNRELAY_TYPES_H
#define PRNRELAY_TYPES_H

#include <stdint.h>

#if defined(__cplusplus)
typedef char16_t prnrelay_wchar;
#else
typedef uint_least16_t prnrelay_wchar;
#endif
struct HWND__;
typedef struct HWND__* prnrelay_window;
#define PRNRELAY_API __attribute__((visibility("default")))

/* A wide literal of prnrelay_wchar units: u"..." where the language has
 * one (C11, C++11). C89 and C99 have no 16-bit literal. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define PRNRELAY_TEXT_(text) u##text
#define PRNRELAY_TEXT(text) PRNRELAY_TEXT_(text)
#endif

#endif /* PRNRELAY_TYPES_H */
