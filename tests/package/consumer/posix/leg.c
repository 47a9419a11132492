/* Starts a process with posix_spawn and reaps it with waitpid, its id travelling inside the
   HANDLE; the macro must come before every include. */
#define _POSIX_C_SOURCE 200809L
#include "leg.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

HANDLE leg_spawn(const char* const* argv) {
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], NULL, NULL, (char* const*)argv, environ) != 0) return 0;
  return (HANDLE)(LONG_PTR)child;
}

int leg_wait(HANDLE process) {
  int status = 0;
  if (waitpid((pid_t)(LONG_PTR)process, &status, 0) != (pid_t)(LONG_PTR)process) return -1;
  /* A child ended by a signal has no exit code and gives -1. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
