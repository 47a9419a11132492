// Services that several files of the POSIX layer share.
#pragma once

#include "win32api.h"

#include <string>

namespace prn::posix {

// The per-user directory that holds pipes and named events: the value of
// PRNRELAY_RUNTIME_DIR when set (each test sets its own), else
// $XDG_RUNTIME_DIR/prnrelay, else a per-user directory below the system temp
// dir. Created 0700; refused (false, with a Windows error in *error and a
// line on stderr saying why) when it is owned by another user or open to
// group or others. The variables are read on every call, so a changed one
// applies; a directory found good is held open and not checked again while
// they name it. *path reaches it through that descriptor
// ("/proc/self/fd/N"): use it for every file and socket in it, so that a
// directory put in its place is never used.
bool runtime_dir(std::string* path, DWORD* error);

// Windows-style case folding of one UTF-16 code unit (simple upper-case
// mapping over the whole BMP, as the registry and pipe names compare).
WCHAR upcase(WCHAR c);

// Called when a Win32 thread of this process ends (its routine returned),
// also when the OS thread is kept for reuse: destroys the thread's windows
// and message queue. Idempotent; implemented in window.cpp.
void release_thread_state();

}  // namespace prn::posix
