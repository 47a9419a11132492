// The header from C++ as well.
#include <prnrelay.h>

#include <cstdio>

int main() {
  if (SetListeningPriority(0) != 0 || EndWaitPrnPipe(nullptr) != 0) return 1;
  std::printf("consumer (C++): prnrelay answers\n");
  return 0;
}
