/* prnrelay_protocol.h: the wire format between the driver side and the
 * relay, and the one place that gives its numbers. Plain C (C89 and later,
 * and C++), included by prnrelay_client.h.
 *
 * Every connection carries one record, one pipe message: a 32-bit kind
 * (little-endian), then up to PRNRELAY_PAYLOAD_MAX bytes agreed between the
 * driver side and the application. Kinds 7 and 8 have follow-up messages on
 * the same connection; the relay then disconnects. docs/protocol.md tells the
 * whole exchange. */
#ifndef PRNRELAY_PROTOCOL_H
#define PRNRELAY_PROTOCOL_H

enum {
  /* A record at most, the size of the pipe's buffers and of a kind 7 reply. */
  PRNRELAY_RECORD_SIZE = 6879,
  PRNRELAY_REPLY_SIZE = PRNRELAY_RECORD_SIZE,
  PRNRELAY_KIND_SIZE = 4,
  PRNRELAY_PAYLOAD_MAX = PRNRELAY_RECORD_SIZE - PRNRELAY_KIND_SIZE,

  /* Posted to the window; the end-of-document kind also sets the event. */
  PRNRELAY_KIND_POSTED_FIRST = 1,
  PRNRELAY_KIND_END_OF_DOCUMENT = 4,
  PRNRELAY_KIND_POSTED_LAST = 6,
  /* Followed by one request message; answered with one reply message. */
  PRNRELAY_KIND_REQUEST = 7,
  /* Followed by a length message, then that many bytes in any messages. */
  PRNRELAY_KIND_BULK = 8,
  /* The stop record: the kind, then zeros, PRNRELAY_STOP_RECORD_SIZE bytes in all. */
  PRNRELAY_KIND_STOP = 1970,
  PRNRELAY_STOP_RECORD_SIZE = 1576,

  PRNRELAY_BULK_LENGTH_SIZE = 4,     /* the length message of kind 8 */
  PRNRELAY_BULK_READ_MAX = 0x100000, /* the relay reads bulk data in pieces of at most this */
  PRNRELAY_REQUEST_TIMEOUT_MS = 2000, /* how long the window may take to answer a request */

  /* Pipe names: the relay copies at most this many characters; the system
   * makes pipes of at most PRNRELAY_PIPE_NAME_SYSTEM_MAX after the prefix. */
  PRNRELAY_PIPE_NAME_MAX = 1039,
  PRNRELAY_PIPE_NAME_SYSTEM_MAX = 256
};

/* The named event the relay sets after posting an end-of-document record.
 * Narrow here; widen it with the leg's wide-literal prefix. */
#define PRNRELAY_END_OF_DOCUMENT_EVENT "Quorvane_EndDoc"
#define PRNRELAY_PIPE_PREFIX "\\\\.\\pipe\\"

/* A pipe's full name as a wide literal from the last part of it, written
 * alike on both legs: PRNRELAY_PIPE_NAME("jobs") is \\.\pipe\jobs. It uses
 * PRNRELAY_TEXT of prnrelay_types.h (included by prnrelay.h and
 * prnrelay_client.h). */
#define PRNRELAY_PIPE_NAME(last_part) PRNRELAY_TEXT(PRNRELAY_PIPE_PREFIX last_part)

#endif /* PRNRELAY_PROTOCOL_H */
