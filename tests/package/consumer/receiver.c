/* An application that receives records, built against the installed package
 * as its developer would build it: a message-only window, the relay started
 * on it, and driver-side `prnrelay send` processes writing a notification
 * (kind 1), a request it answers (kind 7) and bulk data (kind 8). Then it
 * stops the relay.
 *
 *   receiver TOOL PIPE WORKDIR
 *
 * Exit code 0 and "receiver: kinds 1, 7 and 8 received" when everything
 * arrived as sent. C89, so that it shows the installed headers are, the
 * protocol's numbers among them. */
#include "leg.h"

#include <prnrelay.h>
#include <prnrelay_protocol.h>

#include <stdio.h>
#include <string.h>

#define DELIVERY (WM_APP + 1)
#define SENDER_DONE (WM_APP + 2)
#define BULK_BYTES (3 * 1024 * 1024 + 17)

static const char kAnswer[] = "C:\\scans\\incoming";

struct Seen {
  int kind1, kind7, kind8, other;
  int sender_done, sender_code;
  int bad;
};
static struct Seen seen;

static unsigned char pattern(unsigned long i) { return (unsigned char)((i * 2654435761UL) >> 24); }

static unsigned long kind_of(const unsigned char* p, SIZE_T size) {
  if (size < PRNRELAY_KIND_SIZE) return 0;
  return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

/* The payload after the kind equals the text. */
static int payload_is(const unsigned char* p, SIZE_T size, const char* text) {
  return size == PRNRELAY_KIND_SIZE + strlen(text) &&
         memcmp(p + PRNRELAY_KIND_SIZE, text, size - PRNRELAY_KIND_SIZE) == 0;
}

static void receive_bulk(HGLOBAL bulk) {
  const unsigned char* data = (const unsigned char*)GlobalLock(bulk);
  SIZE_T size = GlobalSize(bulk);
  SIZE_T i;
  if (!data || size != BULK_BYTES) {
    seen.bad = 1;
  } else {
    for (i = 0; i < size; ++i)
      if (data[i] != pattern((unsigned long)i)) {
        seen.bad = 1;
        break;
      }
  }
  if (data) GlobalUnlock(bulk);
  GlobalFree(bulk);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == DELIVERY) {
    HGLOBAL record = (HGLOBAL)wparam;
    const unsigned char* p = (const unsigned char*)GlobalLock(record);
    SIZE_T size = GlobalSize(record);
    unsigned long kind = p ? kind_of(p, size) : 0;
    if (kind == 1) {
      seen.kind1 += payload_is(p, size, "job started") ? 1 : 0;
    } else if (kind == PRNRELAY_KIND_REQUEST) {
      /* The reply buffer holds the request; the answer goes in its place. */
      char* reply = (char*)lparam;
      if (strcmp(reply, "which folder?") != 0) seen.bad = 1;
      memset(reply, 0, PRNRELAY_REPLY_SIZE);
      memcpy(reply, kAnswer, sizeof kAnswer);
      seen.kind7 += payload_is(p, size, "ask") ? 1 : 0;
    } else if (kind == PRNRELAY_KIND_BULK) {
      seen.kind8 += payload_is(p, size, "pages") ? 1 : 0;
      receive_bulk((HGLOBAL)lparam);
    } else {
      ++seen.other;
    }
    if (p) GlobalUnlock(record);
    GlobalFree(record); /* every block handed over is ours */
    return 0;
  }
  if (message == SENDER_DONE) {
    seen.sender_done = 1;
    seen.sender_code = (int)wparam;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

static HWND g_window;

/* Waits for the driver-side process on a thread of its own and tells the
 * window, so that the window's thread stays in its message loop. */
static DWORD WINAPI wait_for_sender(LPVOID process) {
  int code = leg_wait((HANDLE)process);
  PostMessageW(g_window, SENDER_DONE, (WPARAM)code, 0);
  return 0;
}

static char bulk_path[1024], reply_path[1024];
static const char* const kNotification[] = {"--kind", "1", "--payload", "job started", NULL};
static const char* const kRequest[] = {"--kind",        "7",          "--payload", "ask", "--request",
                                       "which folder?", "--save-reply", reply_path,  NULL};
static const char* const kBulk[] = {"--kind", "8", "--payload", "pages", "--bulk-file", bulk_path, NULL};

/* Runs `TOOL send PIPE ARGS...` and takes messages until it has ended. */
static int run_sender(const char* tool, const char* pipe, const char* const* args) {
  const char* argv[16];
  MSG msg;
  HANDLE process;
  HANDLE waiter;
  size_t i;
  argv[0] = tool;
  argv[1] = "send";
  argv[2] = pipe;
  for (i = 0; args[i] && i < 12; ++i) argv[3 + i] = args[i];
  argv[3 + i] = NULL;
  process = leg_spawn(argv);
  if (!process) return -1;
  seen.sender_done = 0;
  waiter = CreateThread(NULL, 0, wait_for_sender, process, 0, NULL);
  if (!waiter) return -1;
  while (!seen.sender_done && GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
  WaitForSingleObject(waiter, INFINITE);
  CloseHandle(waiter);
  return seen.sender_code;
}

static void widen(const char* text, WCHAR* out, size_t capacity) {
  size_t i;
  for (i = 0; text[i] && i + 1 < capacity; ++i) out[i] = (WCHAR)(unsigned char)text[i];
  out[i] = 0;
}

static int write_bulk(const char* path) {
  FILE* f = fopen(path, "wb");
  unsigned long i;
  int ok;
  if (!f) return 0;
  for (i = 0; i < BULK_BYTES; ++i) putc(pattern(i), f);
  ok = fclose(f) == 0;
  return ok;
}

static int reply_is_answer(const char* path) {
  static char reply[PRNRELAY_REPLY_SIZE + 1];
  FILE* f = fopen(path, "rb");
  size_t n;
  size_t i;
  if (!f) return 0;
  n = fread(reply, 1, sizeof reply, f);
  fclose(f);
  if (n != PRNRELAY_REPLY_SIZE || memcmp(reply, kAnswer, sizeof kAnswer) != 0) return 0;
  for (i = sizeof kAnswer; i < n; ++i)
    if (reply[i]) return 0;
  return 1;
}

static int fail(const char* what) {
  printf("receiver: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  static const WCHAR kClass[] = {'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r', 0};
  WCHAR pipe[1040];
  WNDCLASSEXW wc;
  int tries;
  const char* tool;
  const char* name;
  if (argc != 4 || strlen(argv[3]) > 1000) return fail("usage: receiver TOOL PIPE WORKDIR");
  tool = argv[1];
  name = argv[2];
  widen(name, pipe, sizeof pipe / sizeof pipe[0]);
  sprintf(bulk_path, "%s/bulk.bin", argv[3]);
  sprintf(reply_path, "%s/reply.bin", argv[3]);
  if (!write_bulk(bulk_path)) return fail("cannot write the bulk file");

  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_procedure;
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) return fail("RegisterClassExW failed");
  g_window = CreateWindowExW(0, kClass, kClass, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
  if (!g_window) return fail("CreateWindowExW failed");
  if (WaitForPrnPipe(pipe, g_window, DELIVERY) != 1) return fail("WaitForPrnPipe refused");
  /* The listener creates the pipe on its own thread. */
  for (tries = 0; tries < 1000; ++tries) {
    if (WaitNamedPipeW(pipe, 1) || GetLastError() != ERROR_FILE_NOT_FOUND) break;
    Sleep(10);
  }

  if (run_sender(tool, name, kNotification) != 0) return fail("the kind 1 sender failed");
  if (run_sender(tool, name, kRequest) != 0) return fail("the kind 7 sender failed");
  if (run_sender(tool, name, kBulk) != 0) return fail("the kind 8 sender failed");
  if (EndWaitPrnPipe(pipe) != 1) return fail("EndWaitPrnPipe failed");
  DestroyWindow(g_window);
  UnregisterClassW(kClass, NULL);

  if (seen.kind1 != 1 || seen.kind7 != 1 || seen.kind8 != 1 || seen.other || seen.bad) {
    printf("receiver: got kind 1 x%d, kind 7 x%d, kind 8 x%d, other %d, bad %d\n", seen.kind1, seen.kind7,
           seen.kind8, seen.other, seen.bad);
    return 1;
  }
  if (!reply_is_answer(reply_path)) return fail("the sender did not get the answer");
  printf("receiver: kinds 1, 7 and 8 received; prnrelay answers\n");
  return 0;
}
