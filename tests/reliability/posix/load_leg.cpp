#include "reliability/load_leg.h"

#include <fstream>

#include <dirent.h>

namespace prn::test {

LegSize leg_size() { return {100, 256u << 10}; }

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace prn::test
