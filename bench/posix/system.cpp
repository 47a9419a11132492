// The native leg's processes, store isolation and process figures.
#include "bench/support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace prn::bench {

namespace {
std::string g_dir;
void remove_dir() {
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
}  // namespace

void isolate() {
  if (std::getenv("PRNRELAY_REGISTRY") && std::getenv("PRNRELAY_RUNTIME_DIR")) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/prnbench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) return;
  g_dir = buf.data();
  std::string run = g_dir + "/run";
  ::mkdir(run.c_str(), 0700);
  ::setenv("PRNRELAY_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("PRNRELAY_REGISTRY", (g_dir + "/registry.db").c_str(), 1);
  std::atexit(remove_dir);
}

namespace sys {

int pid() { return static_cast<int>(::getpid()); }

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

intptr_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t child = 0;
  return posix_spawn(&child, raw[0], nullptr, nullptr, raw.data(), environ) == 0 ? child : 0;
}

bool wait(intptr_t process, int timeout_ms, int* code) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (r == static_cast<pid_t>(process)) {
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      return true;
    }
    if (r < 0 || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill(intptr_t process) {
  ::kill(static_cast<pid_t>(process), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(process), &status, 0);
}

}  // namespace sys

uint64_t process_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t process_memory_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

int process_thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace prn::bench
