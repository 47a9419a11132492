/* prnrelay_client: the driver side of the relay, for programs that write
 * records to an application through prnrelay.
 *
 * One connection carries one record. The order is always:
 *
 *   prnrelay_pipe pipe;
 *   uint32_t e = prnrelay_open(name, 5000, &pipe);    waits while the relay is busy
 *   if (e == 0) e = prnrelay_send_record(pipe, 3, data, size);   or _request, _bulk, _stop
 *   if (e == 0) e = prnrelay_wait_released(pipe);     0: the relay has let go of it
 *   prnrelay_close(pipe);
 *
 * Every result is a Win32 error code: 0 (ERROR_SUCCESS) for success, else the
 * code of the call that failed, or one of these of the library's own:
 *   87   ERROR_INVALID_PARAMETER  a null name or pipe, a kind the call does not
 *                                 send, a payload or request too long, a null
 *                                 buffer with a size
 *   121  ERROR_SEM_TIMEOUT        the relay was still busy when the time-out ended
 *   231  ERROR_PIPE_BUSY          busy, and a time-out of 0 asked not to wait
 *   2    ERROR_FILE_NOT_FOUND     no relay listens on that name (or it went
 *                                 while waited for, and did not come back)
 *   13   ERROR_INVALID_DATA       a reply of the wrong size
 *   1223 ERROR_CANCELLED          the progress callback stopped a bulk transfer
 *
 * A static library in plain C: it needs no C++ runtime. On Windows it calls
 * kernel32 only; natively it calls the same functions of the POSIX layer
 * (libprnplatform). Link with the CMake target prnrelay::client.
 * docs/protocol.md has the exchange on the wire. */
#ifndef PRNRELAY_CLIENT_H
#define PRNRELAY_CLIENT_H

#include <stdint.h>

#include "prnrelay_protocol.h"
#include "prnrelay_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A pipe handle (HANDLE) opened by prnrelay_open. */
typedef void* prnrelay_pipe;

/* Opens pipe_name ("\\.\pipe\...") for one record, in message mode, for
 * reading and writing. While the relay serves another client the pipe is
 * busy: waits for it up to busy_timeout_ms in all (0: do not wait). A pipe
 * that goes away during that wait (its relay stopped, or being started
 * again) is looked for until the time-out too. */
uint32_t prnrelay_open(const prnrelay_wchar* pipe_name, uint32_t busy_timeout_ms, prnrelay_pipe* pipe);

/* Closes a pipe from prnrelay_open; a null pipe is ignored. */
void prnrelay_close(prnrelay_pipe pipe);

/* A record of a posted kind (PRNRELAY_KIND_POSTED_FIRST to _LAST): the kind,
 * then payload_size bytes (at most PRNRELAY_PAYLOAD_MAX), as one message. */
uint32_t prnrelay_send_record(prnrelay_pipe pipe, uint32_t kind, const void* payload, uint32_t payload_size);

/* A request (kind 7): the record, then the request message (at most
 * PRNRELAY_RECORD_SIZE bytes), then reads the window's answer into reply,
 * which must hold PRNRELAY_REPLY_SIZE bytes. A window that did not answer in
 * time gives the error of the failed read (233 or 109). */
uint32_t prnrelay_send_request(prnrelay_pipe pipe, const void* payload, uint32_t payload_size, const void* request,
                               uint32_t request_size, void* reply);

/* Called after each piece of a bulk transfer; return 0 to stop it. */
typedef int (*prnrelay_progress)(void* context, uint32_t sent, uint32_t total);

/* Bulk data (kind 8): the record, the length message, then the length bytes
 * of data in messages of chunk_size bytes (0: PRNRELAY_BULK_READ_MAX, the
 * piece the relay reads at a time), calling progress (if not null) after
 * each. A length of 0 is refused: the relay would deliver nothing. */
uint32_t prnrelay_send_bulk(prnrelay_pipe pipe, const void* payload, uint32_t payload_size, const void* data,
                            uint32_t length, uint32_t chunk_size, prnrelay_progress progress, void* context);

/* The stop record (PRNRELAY_KIND_STOP, PRNRELAY_STOP_RECORD_SIZE bytes):
 * the relay closes its pipe and its listener ends. */
uint32_t prnrelay_send_stop(prnrelay_pipe pipe);

/* One message exactly as given, for callers that write the wire bytes
 * themselves (at most PRNRELAY_RECORD_SIZE bytes is what the relay reads). */
uint32_t prnrelay_write_message(prnrelay_pipe pipe, const void* bytes, uint32_t size);

/* The last step: reads until the relay disconnects, which it does once it
 * has handed the record to the window (posted, or sent and returned) or
 * dropped it. 0 when the relay has let go; the read's error otherwise. */
uint32_t prnrelay_wait_released(prnrelay_pipe pipe);

#ifdef __cplusplus
}
#endif

#endif /* PRNRELAY_CLIENT_H */
