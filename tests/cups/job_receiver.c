/* An application that receives print jobs from the CUPS backend: a
 * message-only window with the relay on PIPE, one line on stdout per record.
 *
 *   job_receiver PIPE [--freeze-on-job]
 *
 *   ready                                     the relay is started
 *   job kind=K id=N copies=C size=S cut=F user=HEX title=HEX type=HEX options=HEX
 *                                             a job record (texts in hex)
 *   held id=N bytes=L                         kind 8: the document's block is here
 *   document id=N bytes=L fnv1a64=X           ... and its bytes' FNV-1a
 *   record kind=K bytes=N                     any other record
 *   bye                                       a kind 2 "quit" stopped the relay
 *
 * --freeze-on-job stops the whole process (SIGSTOP) once the first job
 * record is printed, as an application that hangs mid-job.
 *
 * C89 over the installed headers, as an application is written; it frees
 * every block it is handed. */
#define _POSIX_C_SOURCE 200809L /* SIGSTOP */
#include <prnrelay.h>
#include <prnrelay_job.h>
#include <prnrelay_win32.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#define DELIVERY (WM_APP + 1)

static HWND g_window;
static const WCHAR* g_pipe;
static int g_freeze;

static void print_hex(const char* name, prnrelay_job_text text) {
  uint32_t i;
  printf(" %s=", name);
  for (i = 0; i < text.size; ++i) printf("%02x", (unsigned char)text.bytes[i]);
}

/* 64-bit FNV-1a (uint64_t is unsigned long here, so C89 takes it). */
static void print_fnv1a64(const unsigned char* p, SIZE_T size) {
  uint64_t h = 0xcbf29ce484222325UL;
  SIZE_T i;
  for (i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3UL;
  printf(" fnv1a64=%016lx", (unsigned long)h);
}

static void take(const unsigned char* record, SIZE_T size, HGLOBAL bulk) {
  prnrelay_job job;
  if (!prnrelay_job_decode(record, size, &job)) {
    printf("record kind=%lu bytes=%lu\n", size >= 4 ? (unsigned long)prnrelay_job_u32(record) : 0UL,
           (unsigned long)size);
    if (size == 8 && memcmp(record, "\2\0\0\0quit", 8) == 0) PostMessageW(g_window, WM_CLOSE, 0, 0);
    return;
  }
  printf("job kind=%lu id=%lu copies=%lu size=%lu cut=%lu", (unsigned long)job.kind, (unsigned long)job.job_id,
         (unsigned long)job.copies, (unsigned long)job.document_size, (unsigned long)(job.flags & PRNRELAY_JOB_CUT));
  print_hex("user", job.user);
  print_hex("title", job.title);
  print_hex("type", job.content_type);
  print_hex("options", job.options);
  printf("\n");
  fflush(stdout);
  if (g_freeze) raise(SIGSTOP);
  if (bulk) {
    const unsigned char* data = (const unsigned char*)GlobalLock(bulk);
    SIZE_T length = GlobalSize(bulk);
    printf("held id=%lu bytes=%lu\n", (unsigned long)job.job_id, (unsigned long)length);
    fflush(stdout);
    printf("document id=%lu bytes=%lu", (unsigned long)job.job_id, (unsigned long)length);
    if (data) print_fnv1a64(data, length);
    printf("\n");
    if (data) GlobalUnlock(bulk);
  }
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == DELIVERY) {
    HGLOBAL record = (HGLOBAL)wparam;
    const unsigned char* p = (const unsigned char*)GlobalLock(record);
    HGLOBAL bulk = NULL;
    if (p && GlobalSize(record) >= 4 && prnrelay_job_u32(p) == PRNRELAY_KIND_BULK) bulk = (HGLOBAL)lparam;
    if (p) take(p, GlobalSize(record), bulk);
    fflush(stdout);
    if (p) GlobalUnlock(record);
    if (bulk) GlobalFree(bulk);
    GlobalFree(record);
    return 0;
  }
  if (message == WM_CLOSE) {
    EndWaitPrnPipe(g_pipe);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int main(int argc, char** argv) {
  static const WCHAR kClass[] = {'j', 'o', 'b', 's', 0};
  static WCHAR pipe[300];
  WNDCLASSEXW wc;
  MSG msg;
  size_t i, n;
  g_freeze = argc == 3 && strcmp(argv[2], "--freeze-on-job") == 0;
  if (argc < 2 || argc > 2 + g_freeze || strlen(argv[1]) > 250) {
    fprintf(stderr, "usage: job_receiver PIPE [--freeze-on-job]\n");
    return 2;
  }
  n = strlen(PRNRELAY_PIPE_PREFIX);
  for (i = 0; i < n; ++i) pipe[i] = (WCHAR)PRNRELAY_PIPE_PREFIX[i];
  for (i = 0; argv[1][i]; ++i) pipe[n + i] = (WCHAR)(unsigned char)argv[1][i];
  g_pipe = pipe;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_procedure;
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) return 1;
  g_window = CreateWindowExW(0, kClass, kClass, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
  if (!g_window || WaitForPrnPipe(pipe, g_window, DELIVERY) != 1) return 1;
  /* The listener creates the pipe on its own thread. */
  for (i = 0; i < 2000; ++i) {
    if (WaitNamedPipeW(pipe, 1) || GetLastError() != ERROR_FILE_NOT_FOUND) break;
    Sleep(5);
  }
  printf("ready\n");
  fflush(stdout);
  while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
  printf("bye\n");
  return 0;
}
