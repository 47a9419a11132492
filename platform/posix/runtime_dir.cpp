#include "shared.h"
#include "sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

  // Once a directory is known good it is not looked at again (every pipe
  // call asks) until the environment or the user names another one.
  static std::mutex known_lock;
  static std::string* known = new std::string;  // never destroyed, as above
  static uid_t known_uid = 0;
  {
    std::lock_guard guard(known_lock);
    if (!known->empty() && *known == dir && known_uid == uid) {
      *path = std::move(dir);
      return true;
    }
  }

  if (sys::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(dir, std::strerror(errno), ERROR_PATH_NOT_FOUND, error);
  // lstat: a symbolic link planted in a shared temp dir must not redirect us.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return refuse(dir, std::strerror(errno), ERROR_PATH_NOT_FOUND, error);
  if (S_ISLNK(st.st_mode)) return refuse(dir, "a symbolic link", ERROR_ACCESS_DENIED, error);
  if (!S_ISDIR(st.st_mode)) return refuse(dir, "not a directory", ERROR_ACCESS_DENIED, error);
  if (st.st_uid != uid) return refuse(dir, "owned by another user", ERROR_ACCESS_DENIED, error);
  if (st.st_mode & 077) return refuse(dir, "open to group or others", ERROR_ACCESS_DENIED, error);
  {
    std::lock_guard guard(known_lock);
    *known = dir;
    known_uid = uid;
  }
  *path = std::move(dir);
  return true;
}

}  // namespace prn::posix
