/* What differs between the legs for the receiver: the header that declares
 * the Win32 calls (the system's on Windows, prnrelay's natively) and how a
 * driver-side process is started and waited for. */
#ifndef RECEIVER_LEG_H
#define RECEIVER_LEG_H

#include "system.h"

/* Starts argv[0] with the arguments argv[1..] (null-terminated); 0 when it
 * could not be started. (Natively the handle holds the process id.) */
HANDLE leg_spawn(const char* const* argv);
/* Waits for the process to end; its exit code, or -1. */
int leg_wait(HANDLE process);

#endif
