// Loading the library runs nothing of ours: the relay starts with WaitForPrnPipe.
#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
