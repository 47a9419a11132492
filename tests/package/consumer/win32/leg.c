/*
 * Builds one quoted command line, starts the process from it and waits for its exit code. The
 * process handle passes from leg_spawn to leg_wait, which closes it, so wait once per process.
 */
#include "leg.h"

#include <stdlib.h>
#include <string.h>

HANDLE leg_spawn(const char* const* argv) {
  /* Each argument quoted; none of ours ends in a backslash or holds a quote. */
  size_t length = 1;
  size_t i;
  char* line;
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  BOOL ok;
  /* Two quotes and a space per argument, plus the terminator: "a" and "bc" reserve 10 bytes and
     use 9. */
  for (i = 0; argv[i]; ++i) length += strlen(argv[i]) + 3;
  line = (char*)malloc(length);
  if (!line) return 0;
  line[0] = 0;
  for (i = 0; argv[i]; ++i) {
    if (i) strcat(line, " ");
    strcat(line, "\"");
    strcat(line, argv[i]);
    strcat(line, "\"");
  }
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  ok = CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi);
  free(line);
  if (!ok) return 0;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

int leg_wait(HANDLE process) {
  HANDLE h = process;
  DWORD code = 0;
  int result = -1;
  if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code)) result = (int)code;
  CloseHandle(h);
  return result;
}
