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

#endif /* PRNRELAY_TYPES_H */
