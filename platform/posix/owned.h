// Owners of the POSIX layer's own resources: descriptors and mappings, on
// the one owning template (handle.h). A descriptor or mapping that outlives
// its owner is handed over with release(), where the taker's comment says
// who closes it then.
//
// Closing keeps errno as the failing call left it, as closing a handle keeps
// the last error: the caller turns errno into a Win32 error after cleanup.
#pragma once

#include "handle.h"
#include "sys.h"

#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace prn::posix {

// A range of our address space that munmap gives back.
struct mapped_range {
  void* at = nullptr;
  size_t size = 0;
  template <class T>
  T* as() const {
    return static_cast<T*>(at);
  }
  bool operator==(const mapped_range&) const = default;
};

namespace detail {
struct fd_traits {
  using type = int;
  static type invalid() { return -1; }
  static void close(type fd) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
};
struct mapping_traits {
  using type = mapped_range;
  static type invalid() { return {}; }
  static void close(type m) {
    const int e = errno;
    sys::munmap(m.at, m.size);  // through the seam, which counts it
    errno = e;
  }
};
}  // namespace detail

using unique_fd = unique_any<detail::fd_traits>;
using unique_mapping = unique_any<detail::mapping_traits>;

// A shared read-write mapping of `size` bytes of `fd`; empty, with errno,
// when the system refuses.
inline unique_mapping map_shared(int fd, size_t size) {
  void* p = sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? unique_mapping() : unique_mapping(mapped_range{p, size});
}

// A memfd of `size` bytes, sealed so that nobody can shrink it under a
// mapping (touching a mapping past the end of its file is SIGBUS) or grow
// it; empty when the system has none left.
inline unique_fd sealed_memfd(const char* name, size_t size) {
  unique_fd fd(sys::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && sys::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
      sys::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    return fd;
  return unique_fd();
}

}  // namespace prn::posix
