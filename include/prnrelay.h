/* prnrelay: the named-pipe relay between the printer drivers and an application.
 *
 * WaitForPrnPipe starts a listener on the named pipe; every record a driver-side
 * client writes reaches the window as the given message. EndWaitPrnPipe stops
 * it; SetListeningPriority sets the listener thread's priority. Each returns 1
 * on success and 0 on failure.
 *
 * Calling convention: plain C linkage, the platform's one C convention (on
 * 64-bit Windows WINAPI and __cdecl are the same). Exported by name, at
 * ordinals 3, 4 and 5 in prnrelay.dll.
 *
 * What the window receives: every record a client writes arrives as
 * message(wParam = HGLOBAL record block, lParam = ...), the block holding
 * exactly the bytes written, its first 4 bytes the kind (little-endian):
 *   kinds 1-6  posted; lParam 0. Kind 4 (end of document) also sets the
 *              event "Quorvane_EndDoc" when it exists.
 *   kind 7     sent (at most 2000 ms); lParam points at the reply buffer
 *              (PRNRELAY_REPLY_SIZE bytes, prnrelay_protocol.h), which
 *              holds the client's request: write the answer
 *              there before returning. The buffer stays the relay's. After
 *              a request the window answered too late the relay never frees
 *              it, since it cannot tell when the window procedure is done
 *              with it: a reply's worth of heap is kept per late request.
 *   kind 8     sent; lParam is a second HGLOBAL with the bulk data.
 * Who frees what: every HGLOBAL the window receives (the record block, and
 * the bulk block of kind 8) belongs to the application, which frees it with
 * GlobalFree. The relay frees whatever it never handed over; the record
 * block of a request that timed out may have reached the window and is left
 * to the application.
 * docs/protocol.md has the wire format for writers of the driver side;
 * prnrelay_client.h is the library that writes it.
 *
 * Usable from C and C++. On Windows the types are those of <windows.h>; on
 * other systems they are the same-sized equivalents of our POSIX layer (a
 * UTF-16 code unit, an opaque window pointer, a 32-bit unsigned), from
 * prnrelay_types.h.
 */
#ifndef PRNRELAY_H
#define PRNRELAY_H

/* Installed beside this header for the system it was built for. */
#include "prnrelay_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the relay on pipe_name ("\\.\pipe\..."), delivering to window as
 * message number message. 0 when an argument is refused (a name longer than
 * the 1039 characters the relay copies among them), a relay is already
 * running (of two starts at once one succeeds), a stopped listener still
 * waits on its pipe (after a stop given another name, until a stop with its
 * own name), or the listener could not start. The system creates pipes of at
 * most 256 characters after "\\.\pipe\"; a longer name still returns 1 and
 * the listener ends at once. */
PRNRELAY_API int WaitForPrnPipe(const prnrelay_wchar* pipe_name, prnrelay_window window,
                                unsigned int message);

/* Stops the relay started on pipe_name. 0 only for a null name. */
PRNRELAY_API int EndWaitPrnPipe(const prnrelay_wchar* pipe_name);

/* Sets the listener thread's priority (a THREAD_PRIORITY_ level). 0 when no
 * relay runs or the system refuses the level. */
PRNRELAY_API int SetListeningPriority(int priority);

#ifdef __cplusplus
}
#endif

#endif /* PRNRELAY_H */
