/* The public header compiles as C, and its declarations are what they say. */
#include "prnrelay.h"

int (*const prn_c_wait)(const prnrelay_wchar*, prnrelay_window, unsigned int) = WaitForPrnPipe;
int (*const prn_c_end)(const prnrelay_wchar*) = EndWaitPrnPipe;
int (*const prn_c_priority)(int) = SetListeningPriority;
