// The Windows leg sees the real API; this header only pins the parts we use.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// String security descriptors (advapi32).
#include <sddl.h>
