/* The driver side of the relay: open, one record with its follow-ups, and
 * the wait for the relay to let go. Plain C over the Win32 pipe calls, so a
 * C program links it without a C++ runtime. */
#include "prnrelay_client.h"

#include "client_system.h"

#include <stdatomic.h>

/* Codes of the library's own results that the POSIX layer's header does not
 * name; the values are Windows'. */
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_CANCELLED
#define ERROR_CANCELLED 1223L
#endif

/* Records are built on the stack: one record, or the stop record, at most. */
typedef struct {
  unsigned char bytes[PRNRELAY_RECORD_SIZE];
} record_buffer;

static void put_u32le(unsigned char* at, uint32_t v) {
  at[0] = (unsigned char)v;
  at[1] = (unsigned char)(v >> 8);
  at[2] = (unsigned char)(v >> 16);
  at[3] = (unsigned char)(v >> 24);
}

/* The error of a call that just failed; never 0, so a failure is never
 * reported as success. */
static uint32_t last_error(void) {
  DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

uint32_t prnrelay_write_message(prnrelay_pipe pipe, const void* bytes, uint32_t size) {
  DWORD written = 0;
  if (!pipe || (!bytes && size)) return ERROR_INVALID_PARAMETER;
  if (!WriteFile(pipe, bytes, size, &written, NULL)) return last_error();
  return written == size ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

/* The kind, then the payload, as one message. */
static uint32_t write_record(prnrelay_pipe pipe, uint32_t kind, const void* payload, uint32_t payload_size) {
  record_buffer record;
  uint32_t i;
  if (!pipe || payload_size > PRNRELAY_PAYLOAD_MAX || (!payload && payload_size)) return ERROR_INVALID_PARAMETER;
  put_u32le(record.bytes, kind);
  for (i = 0; i < payload_size; i++) record.bytes[PRNRELAY_KIND_SIZE + i] = ((const unsigned char*)payload)[i];
  return prnrelay_write_message(pipe, record.bytes, PRNRELAY_KIND_SIZE + payload_size);
}

/* One thread of the process at a time waits in WaitNamedPipeW on a name;
 * the others queue for the turn. When the instance listens again, a wait
 * ends for every thread in it (Wine's server completes them all at once),
 * and all but one find it taken and wait again: with 64 threads, 63 wasted
 * round trips per record. A turn is an auto-reset event used as a token
 * (signalled: free), made on first need and kept for the life of the
 * process, one per slot of a name's hash so that a relay that stays busy
 * holds up no other. Names sharing a slot only share the line; each thread
 * waits in it no longer than its own time-out. */
#define WAIT_TURNS 16
static HANDLE _Atomic wait_turns[WAIT_TURNS];

enum turn { TURN_TAKEN, TURN_TIMED_OUT, TURN_NONE };

static HANDLE _Atomic* turn_of(const prnrelay_wchar* name) {
  uint32_t hash = 2166136261u;
  for (; *name; name++) hash = (hash ^ (uint32_t)*name) * 16777619u;
  return &wait_turns[hash % WAIT_TURNS];
}

static enum turn take_turn(HANDLE _Atomic* slot, DWORD timeout_ms) {
  HANDLE turn = atomic_load(slot);
  if (!turn) {
    HANDLE expected = NULL, made = CreateEventW(NULL, FALSE, TRUE, NULL);
    if (!made) return TURN_NONE; /* no line: wait as every thread did before */
    if (atomic_compare_exchange_strong(slot, &expected, made)) {
      turn = made;
    } else {
      CloseHandle(made);
      turn = expected;
    }
  }
  switch (WaitForSingleObject(turn, timeout_ms)) {
    case WAIT_OBJECT_0: return TURN_TAKEN;
    case WAIT_TIMEOUT: return TURN_TIMED_OUT;
    default: return TURN_NONE;
  }
}

uint32_t prnrelay_open(const prnrelay_wchar* pipe_name, uint32_t busy_timeout_ms, prnrelay_pipe* pipe) {
  ULONGLONG started = GetTickCount64();
  DWORD mode = PIPE_READMODE_MESSAGE;
  int was_there = 0;
  enum turn turn = TURN_TIMED_OUT; /* not yet asked for */
  DWORD e = 0;
  HANDLE h;
  if (!pipe) return ERROR_INVALID_PARAMETER;
  *pipe = NULL;
  if (!pipe_name) return ERROR_INVALID_PARAMETER;
  for (;;) {
    ULONGLONG waited;
    /* Identification only: whoever holds the name may learn who we are, never act as us. */
    h = CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
    if (h != INVALID_HANDLE_VALUE) break;
    e = GetLastError();
    /* A pipe that went away while we waited for it is a relay that stopped,
     * or one the application is starting again: look for it until the
     * time-out. One that was never there is no relay at all. */
    if (e != ERROR_PIPE_BUSY && !(was_there && e == ERROR_FILE_NOT_FOUND)) break;
    if (!busy_timeout_ms) break;
    if (e == ERROR_PIPE_BUSY) was_there = 1;
    waited = GetTickCount64() - started;
    /* A wait of 0 would mean the pipe's default time-out, not none. */
    if (waited >= busy_timeout_ms) break;
    if (turn == TURN_TIMED_OUT) {
      /* Taken or not, look again before waiting: the instance may be free
       * by now, and one that timed out in the queue gets its last look. */
      turn = take_turn(turn_of(pipe_name), (DWORD)(busy_timeout_ms - waited));
      continue;
    }
    if (e == ERROR_FILE_NOT_FOUND) {
      Sleep(10);
      continue;
    }
    /* Another client may take the instance between the wait and the open:
     * then it is busy again and the loop waits for what is left. The wait
     * also ends when the instance closes (error 2 here, 676 under Wine); the
     * next open tells what is there then. One that fails at once must not
     * make this loop spin. */
    if (!WaitNamedPipeW(pipe_name, (DWORD)(busy_timeout_ms - waited)) && GetLastError() != ERROR_SEM_TIMEOUT)
      Sleep(1);
  }
  if (turn == TURN_TAKEN) SetEvent(atomic_load(turn_of(pipe_name)));
  if (h == INVALID_HANDLE_VALUE) {
    if (!e) return ERROR_GEN_FAILURE;
    if (e != ERROR_PIPE_BUSY) return e;
    return busy_timeout_ms ? ERROR_SEM_TIMEOUT : ERROR_PIPE_BUSY;
  }
  if (!SetNamedPipeHandleState(h, &mode, NULL, NULL)) {
    e = last_error();
    CloseHandle(h);
    return e;
  }
  *pipe = h;
  return ERROR_SUCCESS;
}

void prnrelay_close(prnrelay_pipe pipe) {
  if (pipe) CloseHandle(pipe);
}

uint32_t prnrelay_send_record(prnrelay_pipe pipe, uint32_t kind, const void* payload, uint32_t payload_size) {
  if (kind < PRNRELAY_KIND_POSTED_FIRST || kind > PRNRELAY_KIND_POSTED_LAST) return ERROR_INVALID_PARAMETER;
  return write_record(pipe, kind, payload, payload_size);
}

uint32_t prnrelay_send_request(prnrelay_pipe pipe, const void* payload, uint32_t payload_size, const void* request,
                               uint32_t request_size, void* reply) {
  DWORD got = 0;
  uint32_t e;
  if (!reply || request_size > PRNRELAY_RECORD_SIZE || (!request && request_size)) return ERROR_INVALID_PARAMETER;
  e = write_record(pipe, PRNRELAY_KIND_REQUEST, payload, payload_size);
  if (!e) e = prnrelay_write_message(pipe, request, request_size);
  if (e) return e;
  if (!ReadFile(pipe, reply, PRNRELAY_REPLY_SIZE, &got, NULL)) return last_error();
  return got == PRNRELAY_REPLY_SIZE ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

uint32_t prnrelay_send_bulk(prnrelay_pipe pipe, const void* payload, uint32_t payload_size, const void* data,
                            uint32_t length, uint32_t chunk_size, prnrelay_progress progress, void* context) {
  const unsigned char* at = (const unsigned char*)data;
  unsigned char length_word[PRNRELAY_BULK_LENGTH_SIZE];
  uint32_t sent = 0, e;
  if (!data || !length) return ERROR_INVALID_PARAMETER;
  if (!chunk_size) chunk_size = PRNRELAY_BULK_READ_MAX;
  e = write_record(pipe, PRNRELAY_KIND_BULK, payload, payload_size);
  put_u32le(length_word, length);
  if (!e) e = prnrelay_write_message(pipe, length_word, sizeof length_word);
  while (!e && sent < length) {
    uint32_t piece = length - sent < chunk_size ? length - sent : chunk_size;
    e = prnrelay_write_message(pipe, at + sent, piece);
    if (e) break;
    sent += piece;
    if (progress && !progress(context, sent, length)) return ERROR_CANCELLED;
  }
  return e;
}

uint32_t prnrelay_send_stop(prnrelay_pipe pipe) {
  record_buffer record = {{0}};
  if (!pipe) return ERROR_INVALID_PARAMETER;
  put_u32le(record.bytes, PRNRELAY_KIND_STOP);
  return prnrelay_write_message(pipe, record.bytes, PRNRELAY_STOP_RECORD_SIZE);
}

uint32_t prnrelay_wait_released(prnrelay_pipe pipe) {
  unsigned char sink[64];
  if (!pipe) return ERROR_INVALID_PARAMETER;
  for (;;) {
    DWORD got = 0, e;
    if (ReadFile(pipe, sink, sizeof sink, &got, NULL)) continue; /* nothing more is due; drain it */
    e = GetLastError();
    if (e == ERROR_MORE_DATA) continue;
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return ERROR_SUCCESS;
    return e ? e : ERROR_GEN_FAILURE;
  }
}
