/* Natively the Win32 subset comes with the package. */
#include <prnrelay_win32.h>
