// Ways another process of the user can spoil a file that our processes
// share (a pipe name's lock file, a named event's file). The tests that hold
// every process of ours to "refused or served, never crashed" walk these.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace prn::test::spoil {

struct Spoiler {
  const char* what;
  void (*spoil)(const std::string& file);
};

inline constexpr Spoiler kTruncated{"truncated", [](const std::string& f) { (void)!::truncate(f.c_str(), 0); }};

inline constexpr Spoiler kGarbage{"overwritten with garbage", [](const std::string& f) {
                                    const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
                                    if (fd < 0) return;
                                    const std::string junk(8192, '\xff');
                                    (void)!::write(fd, junk.data(), junk.size());
                                    ::close(fd);
                                  }};

inline constexpr Spoiler kReplaced{"replaced by a short file", [](const std::string& f) {
                                     const std::string other = f + ".new";
                                     std::ofstream(other) << "x";
                                     ::chmod(other.c_str(), 0600);
                                     ::rename(other.c_str(), f.c_str());
                                   }};

inline constexpr Spoiler kRemoved{"removed", [](const std::string& f) { ::unlink(f.c_str()); }};

}  // namespace prn::test::spoil
