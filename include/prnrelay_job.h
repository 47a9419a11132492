/* prnrelay_job: the job record that the CUPS backend (cups/) writes, and a
 * decoder for applications.
 *
 * A job printed to a queue with the device URI prnrelay:/NAME reaches the
 * application listening on \\.\pipe\NAME as three records, each carrying the
 * same job record as its payload:
 *
 *   kind 1  posted: the job is coming (id, copies, user, title, ...)
 *   kind 8  sent:   the document; lParam is a block of document_size bytes
 *                   (no kind 8 for an empty document)
 *   kind 4  posted: the end of the job; sets the event "Quorvane_EndDoc"
 *
 * Kind 8 is sent and kinds 1 and 4 are posted, so the document can reach the
 * window before the kind 1 still waiting in its queue; kind 4 always comes
 * after both. A job is whole at its kind 4. A job cancelled or stopped after
 * its kind 1 went out gets no kind 8 and no kind 4; a job the backend tried
 * again (no application listened, or it went away) may bring its kind 1
 * again with the same id.
 *
 * The payload (after the record's 4-byte kind), little-endian:
 *
 *   offset  size  field
 *   0       4     magic PRNRELAY_JOB_MAGIC, the bytes "PRNJ"
 *   4       2     layout version, PRNRELAY_JOB_VERSION
 *   6       2     flags: PRNRELAY_JOB_CUT when a text was cut to fit
 *   8       4     job id (the queue's)
 *   12      4     copies asked for (the backend prints none itself)
 *   16      4     document size in bytes
 *   20      ...   four texts, each a 2-byte byte count then the bytes,
 *                 no terminator: user, title, content type (MIME), options
 *
 * Texts are the bytes CUPS gave the backend, normally UTF-8; the options are
 * the job's options as one line ("name=value name=value ..."). A record is
 * at most PRNRELAY_PAYLOAD_MAX bytes: a title longer than
 * PRNRELAY_JOB_TITLE_MAX bytes, or options that do not fit in what is left,
 * are cut at a UTF-8 character boundary and the record says so.
 *
 * C89 and C++; nothing to link. */
#ifndef PRNRELAY_JOB_H
#define PRNRELAY_JOB_H

#include <stddef.h>
#include <stdint.h>

#include "prnrelay_protocol.h"

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define PRNRELAY_JOB_INLINE static inline
#elif defined(__GNUC__)
#define PRNRELAY_JOB_INLINE static __inline__
#elif defined(_MSC_VER)
#define PRNRELAY_JOB_INLINE static __inline
#else
#define PRNRELAY_JOB_INLINE static
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PRNRELAY_JOB_MAGIC = 0x4A4E5250, /* "PRNJ" */
  PRNRELAY_JOB_VERSION = 1,
  PRNRELAY_JOB_CUT = 1,            /* flag: the title or the options were cut */
  PRNRELAY_JOB_FIXED_SIZE = 20,    /* the fields before the texts */
  PRNRELAY_JOB_TEXTS = 4,
  PRNRELAY_JOB_TEXT_LENGTH_SIZE = 2,
  PRNRELAY_JOB_TITLE_MAX = 1024
};

/* A text of the record: size bytes at bytes, not terminated. */
typedef struct {
  const char* bytes;
  uint32_t size;
} prnrelay_job_text;

typedef struct {
  uint32_t kind; /* of the record it came in: 1, 8 or 4 */
  uint32_t flags;
  uint32_t job_id;
  uint32_t copies;
  uint32_t document_size;
  prnrelay_job_text user, title, content_type, options;
} prnrelay_job;

PRNRELAY_JOB_INLINE uint32_t prnrelay_job_u32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Decodes a whole record (the block's bytes, kind first). Returns 1 and
 * fills job when it carries a job record; 0 for any other record, or one
 * that is cut short or malformed. The texts point into record: use them
 * while the block is locked. */
PRNRELAY_JOB_INLINE int prnrelay_job_decode(const void* record, size_t size, prnrelay_job* job) {
  const unsigned char* p = (const unsigned char*)record;
  const unsigned char* payload = p + PRNRELAY_KIND_SIZE;
  prnrelay_job_text* texts[PRNRELAY_JOB_TEXTS];
  size_t at = (size_t)PRNRELAY_KIND_SIZE + (size_t)PRNRELAY_JOB_FIXED_SIZE;
  int i;
  if (!p || !job || size < at) return 0;
  if (prnrelay_job_u32(payload) != PRNRELAY_JOB_MAGIC) return 0;
  if ((payload[4] | payload[5] << 8) != PRNRELAY_JOB_VERSION) return 0;
  job->kind = prnrelay_job_u32(p);
  job->flags = (uint32_t)(payload[6] | payload[7] << 8);
  job->job_id = prnrelay_job_u32(payload + 8);
  job->copies = prnrelay_job_u32(payload + 12);
  job->document_size = prnrelay_job_u32(payload + 16);
  texts[0] = &job->user;
  texts[1] = &job->title;
  texts[2] = &job->content_type;
  texts[3] = &job->options;
  for (i = 0; i < PRNRELAY_JOB_TEXTS; ++i) {
    size_t length;
    if (size - at < PRNRELAY_JOB_TEXT_LENGTH_SIZE) return 0;
    length = (size_t)(p[at] | p[at + 1] << 8);
    at += PRNRELAY_JOB_TEXT_LENGTH_SIZE;
    if (size - at < length) return 0;
    texts[i]->bytes = (const char*)p + at;
    texts[i]->size = (uint32_t)length;
    at += length;
  }
  return at == size;
}

#ifdef __cplusplus
}
#endif

#endif /* PRNRELAY_JOB_H */
