// The POSIX layer's system calls, each through one row of syscalls.def, in
// the manner of SQLite's aSyscall[]: the layer calls sys::socket where it
// would call ::socket, and the seam below can fail any one of them with an
// error it really gives, so that every error branch of the layer can be
// reached by a test. Outside a test each call costs one relaxed load.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

struct sqlite3;
struct sqlite3_stmt;

namespace prn::posix::sys {

#define PRN_SYSCALL(kind, ret, name, params, args, real, fail, errors) ret name params;
#include "syscalls.def"
#undef PRN_SYSCALL

// open() without O_CREAT takes no mode.
inline int open(const char* path, int flags) { return open(path, flags, 0); }

namespace seam {

enum class Syscall : int {
#define PRN_SYSCALL(kind, ret, name, params, args, real, fail, errors) name,
#include "syscalls.def"
#undef PRN_SYSCALL
  count_
};

// As the Win32 seam (platform.h): arm(k, error, call) makes the k-th call of
// that row from now on fail with the error (k counts from 1); count_calls()
// counts without failing; disarm() ends both.
void arm(long k, int error, Syscall only);
void count_calls();
void disarm();
long calls_seen(Syscall call);  // since the last arm() or count_calls()
bool fired();                   // did the armed failure happen?
const char* name(Syscall call);
// The errors worth a run each; none for a call that gives back what the
// caller holds.
std::span<const int> errors(Syscall call);

}  // namespace seam
}  // namespace prn::posix::sys
