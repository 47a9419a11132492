/* Calls each export where its answer needs no window: the library is linked
 * and loaded, and answers as documented. */
#include <prnrelay.h>
#include <stdio.h>

int main(void) {
  if (SetListeningPriority(0) != 0) return 1; /* no relay runs */
  if (EndWaitPrnPipe(NULL) != 0) return 2;    /* a null name is refused */
  if (WaitForPrnPipe(NULL, NULL, 0) != 0) return 3;
  printf("consumer: prnrelay answers\n");
  return 0;
}
