#include "shared.h"
#include "owned.h"
#include "sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace prn::posix {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Said once per directory and reason: every pipe and event call asks again.
bool refuse(const std::string& dir, const char* why, DWORD code, DWORD* error) {
  static std::mutex lock;
  static std::string* said = new std::string;  // never destroyed: calls may come during exit
  const std::string line = dir + ": " + why;
  {
    std::lock_guard guard(lock);
    if (*said != line) {
      *said = line;
      std::fprintf(stderr,
                   "prnrelay: refusing runtime directory %s; set PRNRELAY_RUNTIME_DIR (or XDG_RUNTIME_DIR) to a "
                   "directory of your own\n",
                   line.c_str());
    }
  }
  if (error) *error = code;
  return false;
}

}  // namespace

bool runtime_dir(std::string* path, DWORD* error) {
  const uid_t uid = ::geteuid();
  std::string dir;
  if (const char* own = env("PRNRELAY_RUNTIME_DIR")) {
    dir = own;
  } else if (const char* xdg = env("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    dir = std::string(xdg) + "/prnrelay";
  } else {
    const char* tmp = env("TMPDIR");
    dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/prnrelay-" + std::to_string(uid);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // A directory found good is held open and reached through its
  // descriptor from then on, so that one put in its place (by another user
  // who may write to its parent) is never used: while the variables name it,
  // it is not looked at again (every pipe call asks). The descriptors stay
  // open (one per directory a process uses): paths through them may be held
  // by pipes and events.
  struct Known {
    std::string named;
    uid_t uid;
    int fd;  // held for the process's life; entries of one directory share it
    std::string at;
  };
  static std::mutex known_lock;
  static auto* known = new std::vector<Known>;  // never destroyed, as above
  {
    std::lock_guard guard(known_lock);
    for (const Known& k : *known)
      if (k.named == dir && k.uid == uid) {
        *path = k.at;
        return true;
      }
  }

  if (sys::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(dir, std::strerror(errno), ERROR_PATH_NOT_FOUND, error);
  // Never through a symbolic link: one planted in a shared temp dir must not
  // redirect us. What is checked is what is held.
  unique_fd fd(sys::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    if (::lstat(dir.c_str(), &st) != 0) return refuse(dir, std::strerror(errno), ERROR_PATH_NOT_FOUND, error);
    if (S_ISLNK(st.st_mode)) return refuse(dir, "a symbolic link", ERROR_ACCESS_DENIED, error);
    if (!S_ISDIR(st.st_mode)) return refuse(dir, "not a directory", ERROR_ACCESS_DENIED, error);
    return refuse(dir, std::strerror(errno), ERROR_ACCESS_DENIED, error);
  }
  const char* wrong = nullptr;
  if (::fstat(fd.get(), &st) != 0) wrong = "cannot be examined";
  else if (st.st_uid != uid) wrong = "owned by another user";
  else if (st.st_mode & 077) wrong = "open to group or others";
  if (wrong) {
    fd.reset();
    return refuse(dir, wrong, ERROR_ACCESS_DENIED, error);
  }
  // Through /proc the descriptor serves as a path (sockets are bound and
  // connected by path); without /proc, the path as named.
  std::string at = "/proc/self/fd/" + std::to_string(fd.get());
  struct stat through;
  if (::stat(at.c_str(), &through) != 0 || through.st_dev != st.st_dev || through.st_ino != st.st_ino) at = dir;
  {
    std::lock_guard guard(known_lock);
    // One directory has one path in this process, whoever asked first (two
    // threads may have checked it at once, or named it differently): pipe
    // names and events are told apart by it.
    for (const Known& k : *known) {
      struct stat held;
      if (::fstat(k.fd, &held) == 0 && held.st_nlink > 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
        fd.reset();
        at = k.at;
        try {
          if (k.named != dir || k.uid != uid) known->push_back({dir, uid, k.fd, at});
        } catch (const std::bad_alloc&) {
          // Found again by its descriptor next time.
        }
        *path = std::move(at);
        return true;
      }
    }
    try {
      known->push_back({dir, uid, fd.get(), at});
      fd.release();  // the list holds it now
    } catch (const std::bad_alloc&) {
      fd.reset();
      if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
  }
  *path = std::move(at);
  return true;
}

}  // namespace prn::posix
