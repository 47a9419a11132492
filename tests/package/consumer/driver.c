/* A driver-side program built against the installed client library: it
 * answers to the receiver as the tool's `send` does, for the options the
 * receiver uses:
 *   driver send PIPE --kind K [--payload TEXT] [--request TEXT --save-reply FILE] [--bulk-file FILE]
 * and exits with 0 once the relay has let go of the record. */
#include "prnrelay_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what, uint32_t error) {
  fprintf(stderr, "driver: %s (error %u)\n", what, (unsigned)error);
  return 1;
}

/* The whole file in a new buffer; null when it cannot be read. */
static unsigned char* read_all(const char* path, uint32_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  long n;
  if (!f) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0 &&
      (data = (unsigned char*)malloc((size_t)n)) != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  if (data) *size = (uint32_t)n;
  return data;
}

static int count_chunks(void* context, uint32_t sent, uint32_t total) {
  (void)sent;
  (void)total;
  ++*(int*)context;
  return 1;
}

int main(int argc, char** argv) {
  prnrelay_wchar name[PRNRELAY_PIPE_NAME_MAX + 1];
  const char *payload = "", *request = NULL, *save_reply = NULL, *bulk_file = NULL;
  unsigned long kind = 0;
  prnrelay_pipe pipe;
  uint32_t e;
  size_t i;
  int a, chunks = 0;
  if (argc < 3 || strcmp(argv[1], "send") != 0 || strlen(argv[2]) > PRNRELAY_PIPE_NAME_MAX)
    return fail("usage: driver send PIPE --kind K ...", 0);
  for (i = 0; argv[2][i]; ++i) name[i] = (prnrelay_wchar)(unsigned char)argv[2][i];
  name[i] = 0;
  for (a = 3; a + 1 < argc; a += 2) {
    if (!strcmp(argv[a], "--kind")) kind = strtoul(argv[a + 1], NULL, 10);
    else if (!strcmp(argv[a], "--payload")) payload = argv[a + 1];
    else if (!strcmp(argv[a], "--request")) request = argv[a + 1];
    else if (!strcmp(argv[a], "--save-reply")) save_reply = argv[a + 1];
    else if (!strcmp(argv[a], "--bulk-file")) bulk_file = argv[a + 1];
    else return fail(argv[a], 0);
  }

  e = prnrelay_open(name, 10000, &pipe);
  if (e) return fail("cannot open the pipe", e);
  if (kind == PRNRELAY_KIND_REQUEST) {
    static unsigned char reply[PRNRELAY_REPLY_SIZE];
    FILE* f;
    e = prnrelay_send_request(pipe, payload, (uint32_t)strlen(payload), request,
                              request ? (uint32_t)strlen(request) : 0, reply);
    if (!e && save_reply) {
      f = fopen(save_reply, "wb");
      if (!f || fwrite(reply, 1, sizeof reply, f) != sizeof reply || fclose(f) != 0)
        return fail("cannot save the reply", 0);
    }
  } else if (kind == PRNRELAY_KIND_BULK) {
    uint32_t length = 0;
    unsigned char* data = bulk_file ? read_all(bulk_file, &length) : NULL;
    if (!data) return fail("cannot read the bulk file", 0);
    e = prnrelay_send_bulk(pipe, payload, (uint32_t)strlen(payload), data, length, 64 * 1024, count_chunks, &chunks);
    free(data);
    if (!e && chunks != (int)((length + 64 * 1024 - 1) / (64 * 1024))) return fail("progress missed a chunk", 0);
  } else {
    e = prnrelay_send_record(pipe, (uint32_t)kind, payload, (uint32_t)strlen(payload));
  }
  if (!e) e = prnrelay_wait_released(pipe);
  prnrelay_close(pipe);
  if (e) return fail("the record did not go over", e);
  printf("driver: kind %lu handed over\n", kind);
  return 0;
}
