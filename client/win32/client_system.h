/* The system calls of the client library: the real Win32 API. */
#include <windows.h>
