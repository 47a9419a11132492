/* The wire format between the driver side and the relay: the one place that
 * gives its numbers. Installed as prnrelay_protocol.h beside
 * prnrelay_client.h.
 *
 * Every connection carries one record, one pipe message: a 32-bit kind
 * (little-endian), then up to PRNRELAY_PAYLOAD_MAX bytes agreed between the
 * driver side and the application. Kinds 7 and 8 have follow-up messages on
 * the same connection; the relay then disconnects. docs/protocol.md tells the
 * whole exchange.
 *
 * The first half is C (the client library and its users are C); the kind
 * table below it is C++, for the relay and our own tools. */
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

#ifdef __cplusplus
#include <stdint.h>

namespace prn::protocol {

inline constexpr uint32_t kRecordSize = PRNRELAY_RECORD_SIZE;
inline constexpr uint32_t kReplySize = PRNRELAY_REPLY_SIZE;
inline constexpr uint32_t kKindSize = PRNRELAY_KIND_SIZE;
inline constexpr uint32_t kPayloadMax = PRNRELAY_PAYLOAD_MAX;
inline constexpr uint32_t kStopRecordSize = PRNRELAY_STOP_RECORD_SIZE;
inline constexpr uint32_t kBulkLengthSize = PRNRELAY_BULK_LENGTH_SIZE;
inline constexpr uint32_t kBulkReadMax = PRNRELAY_BULK_READ_MAX;
inline constexpr uint32_t kRequestTimeoutMs = PRNRELAY_REQUEST_TIMEOUT_MS;
inline constexpr uint32_t kPipeNameMax = PRNRELAY_PIPE_NAME_MAX;

// How a kind reaches the window.
enum class Delivery : uint8_t {
  posted,   // PostMessageW(record block, 0); the relay does not wait
  request,  // SendMessageTimeoutW(record block, reply buffer); the reply goes back
  bulk,     // SendMessageW(record block, bulk block)
  stop,     // nothing; the relay closes the pipe instance
};

// What the client writes after the record, on the same connection.
enum class FollowUp : uint8_t {
  none,
  request_message,  // one message of at most kRecordSize; a reply of kReplySize comes back
  length_and_data,  // a kBulkLengthSize-byte length L, then L bytes in messages of any size
};

struct Kind {
  uint32_t number;
  const char* name;
  Delivery delivery;
  FollowUp follow_up;
  bool sets_end_of_document_event;
};

// Every kind the relay acts on; any other is dropped.
inline constexpr Kind kKinds[] = {
    {1, "notice 1", Delivery::posted, FollowUp::none, false},
    {2, "notice 2", Delivery::posted, FollowUp::none, false},
    {3, "notice 3", Delivery::posted, FollowUp::none, false},
    {PRNRELAY_KIND_END_OF_DOCUMENT, "end of document", Delivery::posted, FollowUp::none, true},
    {5, "notice 5", Delivery::posted, FollowUp::none, false},
    {PRNRELAY_KIND_POSTED_LAST, "notice 6", Delivery::posted, FollowUp::none, false},
    {PRNRELAY_KIND_REQUEST, "request", Delivery::request, FollowUp::request_message, false},
    {PRNRELAY_KIND_BULK, "bulk", Delivery::bulk, FollowUp::length_and_data, false},
    {PRNRELAY_KIND_STOP, "stop", Delivery::stop, FollowUp::none, false},
};

// The row of a kind, or null for a kind the relay drops.
constexpr const Kind* find_kind(uint32_t number) {
  for (const Kind& k : kKinds)
    if (k.number == number) return &k;
  return nullptr;
}

static_assert(find_kind(PRNRELAY_KIND_POSTED_FIRST) == &kKinds[0]);
static_assert(find_kind(PRNRELAY_KIND_STOP)->delivery == Delivery::stop);
static_assert(find_kind(0) == nullptr && find_kind(PRNRELAY_KIND_BULK + 1) == nullptr);

}  // namespace prn::protocol
#endif

#endif /* PRNRELAY_PROTOCOL_H */
