// The relay's own view of the wire format: the public numbers of
// prnrelay_protocol.h as C++ constants, and the table of the kinds the relay
// acts on, for the relay, its tests and our tools.
#pragma once

#include "prnrelay_protocol.h"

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
