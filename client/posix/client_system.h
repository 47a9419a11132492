/* The system calls of the client library: our POSIX layer's Win32 subset. */
#include "prnrelay_win32.h"
