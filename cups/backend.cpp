// prnrelay, the CUPS backend: delivers a print job to the application that
// listens on the device URI's pipe (prnrelay:/NAME is \\.\pipe\NAME), as the
// job's own user, over the driver-side client library.
//
//   prnrelay                                        the device line for lpinfo -v
//   prnrelay JOB-ID USER TITLE COPIES OPTIONS [FILE]  as cupsd runs it
//
// cupsd runs a backend as root when it is owned by root with no permissions
// for others (0700). Steps, in this order:
//   1. the arguments and DEVICE_URI are checked    bad URI: stop the queue; bad job: cancel it
//   2. USER is looked up                           unknown: cancel the job
//   3. FILE is opened, still as root (cupsd's spool file is not the user's)
//   4. the process becomes USER for good, then finds USER's pipe directory
//   5. standard input, when there is no FILE, is spooled to an unlinked file
//   6. the job record (kind 1), the document (kind 8), the end (kind 4)
//                                                  no relay, or busy too long: retry later
// A SIGTERM (the job was cancelled) ends the process where it is: a
// document cut off mid-transfer is delivered by the relay to nobody.
#include "device_uri.h"
#include "job_record.h"
#include "prnrelay_client.h"
#include "tools/common/utf.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace prn::cups {
namespace {

// The exit codes cupsd understands (CUPS's documented backend interface).
enum Exit : int {
  kOk = 0,
  kStopQueue = 4,   // the queue is set up wrongly: keep its jobs until it is mended
  kCancelJob = 5,   // this job can never be delivered
  kRetryLater = 6,  // no application (yet), or it stayed busy: try the job again later
};

// Where a user's relay lives when nobody set PRNRELAY_RUNTIME_DIR: the
// platform layer's rule, for a process that cupsd started without the
// user's environment. The variables let a test give its own roots; cupsd
// passes them only when its configuration sets them.
constexpr char kRunUserRootVariable[] = "PRNRELAY_BACKEND_RUN_USER";
constexpr char kRunUserRoot[] = "/run/user";
constexpr char kTmpRootVariable[] = "PRNRELAY_BACKEND_TMPDIR";
constexpr char kTmpRoot[] = "/tmp";

constexpr uint32_t kSpoolPiece = 1u << 20;
// Between the records of one job the relay is busy for a moment (it serves
// one client at a time and takes the next once it has let go of the last),
// so the job's later records wait for it at least this long whatever wait=
// says: wait= is for a relay that is absent or busy when the job starts.
constexpr uint32_t kNextRecordWaitMs = 10000;

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

extern "C" void on_terminate(int) {
  static const char line[] = "INFO: job cancelled; nothing more is sent\n";
  (void)!write(STDERR_FILENO, line, sizeof line - 1);
  signal(SIGTERM, SIG_DFL);
  raise(SIGTERM);
}

bool parse_u32(const char* text, uint32_t* out) {
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, *out);
  return *text && ec == std::errc() && at == end;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Initgroups, then the group, then the user: after setuid nothing of root is
// left (real, effective and saved ids are the user's), and that is checked.
// kOk, or the exit code after an ERROR: line: a refused change (a process
// limit, say) may pass, so the job is tried again; a root that stays is a
// system to look at, so the queue stops.
int become(const User& user) {
  if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
    say("ERROR: cannot become user %s (uid %u): %s; the job is tried again later", user.name.c_str(),
        unsigned(user.uid), std::strerror(errno));
    return kRetryLater;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  const bool ids_are_users = getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == user.uid &&
                             eu == user.uid && su == user.uid && rg == user.gid && eg == user.gid && sg == user.gid;
  if (!ids_are_users || (user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))) {
    say("ERROR: after becoming user %s the process could still be root; nothing is sent", user.name.c_str());
    return kStopQueue;
  }
  return kOk;
}

// The user's runtime directory: /run/user/UID when it is the user's own
// (a directory, no link, owned by the user, closed to others), else the
// platform layer falls back to TMPDIR/prnrelay-UID. cupsd's own TMPDIR is
// not the user's, nor is anything else in its environment.
void point_at_users_pipes(const User& user, const std::string& run_user_root, const std::string& tmp_root) {
  const std::string dir = run_user_root + "/" + std::to_string(user.uid);
  struct stat st;
  const bool usable = lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid &&
                      (st.st_mode & 077) == 0;
  unsetenv("PRNRELAY_RUNTIME_DIR");
  if (usable)
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp_root.c_str(), 1);
}

// Standard input copied into a file nobody else can open (unnamed, or
// unlinked at once), so that the document's length is known before the
// transfer starts. -1 after an ERROR: line; *too_large when it passed the
// 32-bit length of a transfer.
int spool_standard_input(const std::string& tmp_root, uint64_t* size, bool* too_large) {
  int fd = open(tmp_root.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = tmp_root + "/prnrelay-spool.XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
  }
  if (fd < 0) {
    say("ERROR: cannot make a spool file in %s: %s", tmp_root.c_str(), std::strerror(errno));
    return -1;
  }
  static char buffer[kSpoolPiece];
  *size = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return fd;
    if (got < 0) {
      if (errno == EINTR) continue;
      say("ERROR: cannot read the document from standard input: %s", std::strerror(errno));
      break;
    }
    *size += static_cast<uint64_t>(got);
    if (*size > UINT32_MAX) {
      *too_large = true;
      break;
    }
    ssize_t put = 0;
    while (put < got) {
      const ssize_t n = write(fd, buffer + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        say("ERROR: cannot spool the document in %s: %s", tmp_root.c_str(), std::strerror(errno));
        close(fd);
        return -1;
      }
      put += n;
    }
  }
  close(fd);
  return -1;
}

void say_too_large(uint64_t size) {
  say("ERROR: the document is %llu bytes; a transfer carries at most %lu bytes (4 GiB - 1)",
      static_cast<unsigned long long>(size), static_cast<unsigned long>(UINT32_MAX));
}

struct Progress {
  unsigned last_tenth = 0;
};

int progress(void* context, uint32_t sent, uint32_t total) {
  auto* p = static_cast<Progress*>(context);
  const unsigned tenth = static_cast<unsigned>(uint64_t(sent) * 10 / total);
  if (tenth != p->last_tenth) {
    p->last_tenth = tenth;
    say("INFO: sent %u0%% of the document", tenth);
  }
  return 1;
}

struct Delivery {
  std::basic_string<prnrelay_wchar> pipe;
  std::string name, user;
  uint32_t wait_ms;  // for the relay to be there and free

  std::vector<uint8_t> record;  // the job record, the payload of each of the job's records
};

// Opens the pipe for one record: an absent relay is looked for, a busy one
// waited for, both until the URI's wait= ends.
uint32_t open_relay(const Delivery& d, prnrelay_pipe* pipe) {
  const ULONGLONG deadline = GetTickCount64() + d.wait_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const uint32_t left = now < deadline ? static_cast<uint32_t>(deadline - now) : 0;
    const uint32_t e = prnrelay_open(d.pipe.c_str(), left, pipe);
    if (e != ERROR_FILE_NOT_FOUND || !left) return e;
    Sleep(left < 100 ? left : 100);
  }
}

// One record of the job: open, write (with the document for kind 8), and
// wait until the relay has handed it to the window. The exit code when it
// failed, after an ERROR: line; kOk when it went.
int send(const Delivery& d, uint32_t kind, const void* data, uint32_t size) {
  prnrelay_pipe pipe = nullptr;
  say("STATE: +connecting-to-device");
  uint32_t e = open_relay(d, &pipe);
  say("STATE: -connecting-to-device");
  const char* step = "opening";
  if (!e) {
    step = "sending to";
    const auto payload_size = static_cast<uint32_t>(d.record.size());
    if (kind == PRNRELAY_KIND_BULK) {
      Progress p;
      e = prnrelay_send_bulk(pipe, d.record.data(), payload_size, data, size, 0, progress, &p);
    } else {
      e = prnrelay_send_record(pipe, kind, d.record.data(), payload_size);
    }
  }
  if (!e) {
    step = "waiting for";
    e = prnrelay_wait_released(pipe);
  }
  prnrelay_close(pipe);
  if (!e) return kOk;
  if (e == ERROR_FILE_NOT_FOUND)
    say("ERROR: no application listens on %s; the job is tried again later", d.name.c_str());
  else if (e == ERROR_SEM_TIMEOUT || e == ERROR_PIPE_BUSY)
    say("ERROR: the application on %s stayed busy for %u s; the job is tried again later", d.name.c_str(),
        d.wait_ms / 1000);
  else if (e == ERROR_ACCESS_DENIED)
    say("ERROR: the pipe directory of %s is refused (not the user's own, or open to others), so %s is not "
        "opened there (error 5); the job is tried again later", d.user.c_str(), d.name.c_str());
  else
    say("ERROR: %s the application on %s failed with error %u; the job is tried again later", step,
        d.name.c_str(), e);
  return kRetryLater;
}

int run(int argc, char** argv) {
  if (argc == 1) {
    std::printf("direct %s \"Unknown\" \"Application through prnrelay\"\n", kScheme);
    return kOk;
  }
  if (argc != 6 && argc != 7) {
    say("Usage: %s job-id user title copies options [file]", argv[0]);
    return kCancelJob;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction term = {};
  term.sa_handler = on_terminate;
  sigaction(SIGTERM, &term, nullptr);

  const char* uri_variable = std::getenv("DEVICE_URI");
  const std::string uri = uri_variable ? uri_variable : argv[0];
  DeviceUri device;
  std::string error;
  if (!parse_device_uri(uri, &device, &error)) {
    say("ERROR: %s; the queue stops until its device URI is mended", error.c_str());
    return kStopQueue;
  }
  Job job;
  if (!parse_u32(argv[1], &job.id) || !job.id) {
    say("ERROR: the job id '%s' is not a number", argv[1]);
    return kCancelJob;
  }
  if (!parse_u32(argv[4], &job.copies) || !job.copies) {
    say("ERROR: the copies '%s' are not a number from 1", argv[4]);
    return kCancelJob;
  }
  job.user = argv[2];
  job.title = argv[3];
  job.options = argv[5];
  job.content_type = env_or("CONTENT_TYPE", "");

  const passwd* pw = job.user.empty() ? nullptr : getpwnam(job.user.c_str());
  if (!pw) {
    say("ERROR: the job's user '%s' is not known on this system; the job is cancelled", job.user.c_str());
    return kCancelJob;
  }
  const User user{pw->pw_name, pw->pw_uid, pw->pw_gid};
  if (geteuid() != 0 && geteuid() != user.uid) {
    char self[4096] = "the backend";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = 0;
    const passwd* me = getpwuid(geteuid());
    say("ERROR: the prnrelay backend runs as user %s, not as root, so it cannot deliver to %s's application: "
        "make %s owned by root with mode 0700 (chown root %s; chmod 0700 %s), and cupsd runs it as root",
        me ? me->pw_name : std::to_string(geteuid()).c_str(), user.name.c_str(), self, self, self);
    return kStopQueue;
  }
  const std::string run_user_root = env_or(kRunUserRootVariable, kRunUserRoot);
  const std::string tmp_root = env_or(kTmpRootVariable, kTmpRoot);

  // cupsd's spool file is open to root and cupsd's group only.
  int document = -1;
  uint64_t size = 0;
  if (argc == 7) {
    document = open(argv[6], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    struct stat st;
    if (document < 0 || fstat(document, &st) != 0 || !S_ISREG(st.st_mode)) {
      say("ERROR: cannot open the document %s: %s", argv[6], document < 0 ? std::strerror(errno) : "not a file");
      return kCancelJob;
    }
    size = static_cast<uint64_t>(st.st_size);
    if (size > UINT32_MAX) {
      say_too_large(size);
      return kCancelJob;
    }
  }

  if (geteuid() == 0) {
    if (const int code = become(user); code != kOk) return code;
  }
  point_at_users_pipes(user, run_user_root, tmp_root);

  if (document < 0) {
    bool too_large = false;
    document = spool_standard_input(tmp_root, &size, &too_large);
    if (too_large) {
      say_too_large(size);
      return kCancelJob;
    }
    if (document < 0) return kRetryLater;
  }
  job.document_size = static_cast<uint32_t>(size);

  const void* data = nullptr;
  if (size) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, document, 0);
    if (data == MAP_FAILED) {
      say("ERROR: cannot map the document: %s", std::strerror(errno));
      return kRetryLater;
    }
  }
  close(document);

  Delivery d{utf::to_utf16(PRNRELAY_PIPE_PREFIX + device.name), device.name, user.name,
             device.wait_seconds * 1000, encode_job_record(job)};
  say("INFO: delivering job %u (%llu bytes) to %s's application on %s", job.id,
      static_cast<unsigned long long>(size), user.name.c_str(), device.name.c_str());
  int code = send(d, 1, nullptr, 0);
  d.wait_ms = d.wait_ms > kNextRecordWaitMs ? d.wait_ms : kNextRecordWaitMs;
  if (code == kOk && size) code = send(d, PRNRELAY_KIND_BULK, data, job.document_size);
  if (code == kOk) code = send(d, PRNRELAY_KIND_END_OF_DOCUMENT, nullptr, 0);
  if (code == kOk) say("INFO: job %u delivered", job.id);
  return code;
}

}  // namespace
}  // namespace prn::cups

int main(int argc, char** argv) { return prn::cups::run(argc, argv); }
