// Named pipes: the two ends and the Win32 calls on them.
//
// A name's instances all belong to the process that created the first; its
// shared state (pipe_name_state.h) tells clients which instances listen.
// Each instance listens on a Unix socket of its own; a connection is a
// stream socket and a shared page (pipe_link.h).
//
// Busy and wait, without any process answering for the name:
//   CreateFileW   claims a listening slot in the name's state (no slot:
//                 ERROR_PIPE_BUSY, without a connection), connects to that
//                 instance's socket and sends its hello with the page. It
//                 does not wait for the server: a fresh instance takes a
//                 client before any ConnectNamedPipe, as on Windows.
//   WaitNamedPipeW  sleeps on the state's futex until a slot listens, the
//                 name goes, or the time-out ends.
//   ConnectNamedPipe  (and a server transfer that finds its slot claimed)
//                 accepts on the instance's socket in the caller's thread and
//                 takes the hello that matches the claim.
//
// The server end's states, and what each call gives in them (6 is
// ERROR_INVALID_HANDLE, for a call that starts as another thread closes the
// handle; a ConnectNamedPipe or a transfer already blocked then gives 109):
//
//   call \ state       listening            connected              disconnected        closed
//   -----------------  -------------------  ---------------------  ------------------  ------
//   ConnectNamedPipe   waits for a client:  535, or 232 when the   -> listening, waits  6
//                      TRUE, or 535 when    client has closed
//                      one came first
//   DisconnectNamedPipe  536                -> disconnected        233                 6
//   ReadFile           536                  the data; 109 once     233                 6
//                                           the client closed and
//                                           all is read
//   WriteFile          536                  TRUE once within the   233                 6
//                                           quota; 232 after the
//                                           client closed
//   FlushFileBuffers   TRUE                 waits until read; 109  TRUE                TRUE
//                                           if the client closed
//   PeekNamedPipe      230                  what is queued; 109    230                 6
//                                           after the client closed
//   CloseHandle        -> closed            -> closed; the client  -> closed           -
//                                           sees 109 / 232
//
// The client end: connected until the server disconnects (then 233 for
// every transfer, and for a flush or peek) or closes (reads drain what is
// queued, then 109; writes 232; a write under way when it closed, 109). A
// server process that dies counts as closed.
#include "handle_table.h"
#include "pipe_link.h"
#include "pipe_name.h"
#include "pipe_name_state.h"
#include "shared.h"
#include "sync_io.h"
#include "sys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace prn::posix {
namespace {

constexpr DWORD kDefaultWaitMs = 50;  // a default time-out of 0 means this

// ---- the two ends ---------------------------------------------------------------------

class PipeEnd : public Object {
 public:
  PipeEnd(bool server, uint8_t open_mode, bool message_type, bool message_read)
      : server(server), open_mode(open_mode), message_type(message_type), message_read(message_read) {}
  Kind kind() const override { return Kind::pipe; }
  // A pipe handle is a file handle: waiting on it returns at once, as on
  // Windows (no overlapped I/O is ever pending on it here).
  DWORD wait(DWORD) override { return WAIT_OBJECT_0; }

  const bool server;
  const uint8_t open_mode;  // PIPE_ACCESS_* from the server's point of view
  const bool message_type;
  std::atomic<bool> message_read;

  bool can_read() const { return open_mode & (server ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND); }
  bool can_write() const { return open_mode & (server ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND); }
};

class PipeClient final : public PipeEnd {
 public:
  PipeClient(std::shared_ptr<Conn> c, uint8_t want, uint8_t open_mode, bool message_type)
      : PipeEnd(false, open_mode, message_type, false), conn(std::move(c)), want(want) {}
  void closed() override { conn->end(kClosed); }
  const std::shared_ptr<Conn> conn;
  const uint8_t want;  // kWantRead / kWantWrite as granted
};

enum class State { listening, connected, disconnected, closed };

class PipeServer;

// This process's instances of one name.
struct NameEntry {
  std::string key;  // runtime directory + stem: names are per directory
  u16string folded;
  std::shared_ptr<OwnedName> owned;
  uint8_t open_mode = 0;
  bool message_type = false;  // the first instance's type, which every instance takes
  DWORD max_instances = 0;
  std::vector<PipeServer*> instances;
};

class PipeServer final : public PipeEnd {
 public:
  PipeServer(std::shared_ptr<NameEntry> n, uint8_t open_mode, bool message_type, bool message_read, DWORD in_size,
             DWORD out_size, int slot, unique_fd&& listen_fd)
      : PipeEnd(true, open_mode, message_type, message_read), name(std::move(n)), owned(name->owned),
        in_size(in_size), out_size(out_size), slot(slot), listen_socket(std::move(listen_fd)),
        listen_fd(listen_socket.get()) {}
  void closed() override;

  const std::shared_ptr<NameEntry> name;
  const std::shared_ptr<OwnedName> owned;  // its state stays mapped while this end lives
  const DWORD in_size, out_size;  // buffer sizes: the quotas of client and server writes
  const int slot;                 // in the name's state
  // The instance's own socket: closed with the end, when no call can be
  // blocked in accept on it any more.
  const unique_fd listen_socket;
  const int listen_fd;
  // Guarded by pipe_names().mutex.
  State state = State::listening;
  std::shared_ptr<Conn> conn;
  int accepting = 0;  // ConnectNamedPipe calls blocked in accept
};

// The names this process serves, by key; the mutex also guards the state of
// every server end.
struct PipeNames {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NameEntry>> names;
};

PipeNames& pipe_names() {
  static PipeNames* r = new PipeNames;  // never destroyed: handles may be closed during exit
  return *r;
}

// The error of a call that needs a connection, in a state without one.
DWORD error_for(State state) {
  switch (state) {
    case State::connected: break;
    case State::listening: return ERROR_PIPE_LISTENING;
    case State::disconnected: return ERROR_PIPE_NOT_CONNECTED;
    case State::closed: return ERROR_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}

// Gives up the name once its last instance is closed. Mutex held.
void drop_name(PipeNames& r, const std::shared_ptr<NameEntry>& name) {
  auto it = r.names.find(name->key);
  if (it != r.names.end() && it->second == name) r.names.erase(it);
  name->owned->give_up();
}

void PipeServer::closed() {
  PipeNames& r = pipe_names();
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(r.mutex);
    state = State::closed;
    c = std::move(conn);
    owned->set_free(slot);
    owned->unlink_socket(slot);
    ::shutdown(listen_fd, SHUT_RDWR);  // wakes a ConnectNamedPipe blocked in accept
    auto& list = name->instances;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) drop_name(r, name);
  }
  if (c) c->end(kClosed);
}

// Connections accepted whose hello has not come yet. Anyone of the user can
// connect to an instance's socket without a claim and say nothing: such a
// connection must neither hold up the claimant's (all are watched at once)
// nor keep the instance for long (it is dropped after kHelloMs).
constexpr int kHelloMs = 1000;
constexpr size_t kPendingHellos = 16;

struct PendingHellos {
  struct Entry {
    unique_fd fd;
    int64_t deadline;
  };
  Entry entries[kPendingHellos];
  size_t count = 0;

  // Makes room by dropping the oldest.
  void add(unique_fd fd, int64_t deadline) {
    if (count == kPendingHellos) remove(0);
    entries[count++] = {std::move(fd), deadline};
  }
  // Closes its socket, unless a connection has taken it.
  void remove(size_t i) {
    entries[i].fd.reset();
    for (size_t j = i + 1; j < count; j++) entries[j - 1] = std::move(entries[j]);
    count--;
  }
};

int64_t monotonic_ms() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

pid_t peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// A connection that said nothing in time goes; if it came from the process
// that holds the instance's claim, that claim goes with it, so the instance
// listens again.
void drop_silent(PipeServer& s, int fd) {
  const pid_t pid = peer_pid(fd);
  std::lock_guard lock(pipe_names().mutex);
  const uint64_t w = s.owned->state().slots[s.slot].word.load();
  if (s.state == State::listening && slot_state(w) == kSlotClaimed && pid > 0 && slot_claimant(w) == pid)
    s.owned->drop_claim(s.slot, slot_generation(w));
}

enum class Hearing { served, not_ours, not_yet, closed };

// What a connection's hello makes of it: the instance's client (served,
// with *conn set), one not to serve (its socket is to be dropped), one whose
// hello has not come yet, or none because the instance was closed meanwhile.
// Takes the socket when served.
Hearing hear(PipeServer& s, unique_fd& fd, std::shared_ptr<Conn>* conn) {
  NameState& state = s.owned->state();
  Hello hello{};
  unique_fd page_fd;
  LinkPage* page = nullptr;
  bool not_yet = false, unread = false;
  const bool said = recv_hello(fd.get(), &hello, &page_fd, &not_yet, &unread);
  if (not_yet) return Hearing::not_yet;
  if (unread) {
    // As for a client that said nothing: else its claim would hold the
    // instance for good.
    drop_silent(s, fd.get());
    return Hearing::not_ours;
  }
  const bool for_us = said && hello.incarnation == state.incarnation && hello.slot == s.slot;
  if (for_us) page = map_link_page(std::move(page_fd));
  else page_fd.reset();
  {
    std::lock_guard lock(pipe_names().mutex);
    if (s.state == State::closed) {
      if (page) release_link_page(page, kServerSide);
      return Hearing::closed;
    }
    if (page && s.state == State::listening && s.owned->take_claim(s.slot, hello.generation)) {
      *conn = make_conn(std::move(fd), page, kServerSide);
      if (!*conn) {  // out of memory: the socket and page went with it
        s.owned->set_listening_again(s.slot);
        return Hearing::closed;
      }
      s.conn = *conn;
      s.state = State::connected;
      return Hearing::served;
    }
    if (for_us) s.owned->drop_claim(s.slot, hello.generation);  // the claimant came without a usable page
  }
  // Not ours to serve (a stale claim, a client of an earlier owner, a
  // failed page): it hears a hang-up.
  if (page) release_link_page(page, kServerSide);
  return Hearing::not_ours;
}


// Accepts the client that claimed this instance, in the caller's thread. With
// `block` false, only one that is already queued. Null when the instance was
// closed (or its socket failed) first: closing shuts the listening socket
// down, which ends the wait at every stage; also when `io` was cancelled.
std::shared_ptr<Conn> accept_claimant(PipeServer& s, bool block, SyncIo* io = nullptr) {
  PendingHellos pending;
  const int wake_fd = io ? io->wake_fd() : -1;
  for (bool first = true;; first = false) {
    if (!block && !first && pending.count == 0) return nullptr;
    if (io && io->cancelled()) return nullptr;
    pollfd p[2 + kPendingHellos];
    p[0] = {s.listen_fd, POLLIN, 0};
    p[1] = {wake_fd, POLLIN, 0};  // a negative descriptor is not polled
    int64_t soonest = -1;
    for (size_t i = 0; i < pending.count; i++) {
      p[2 + i] = {pending.entries[i].fd.get(), POLLIN, 0};
      if (soonest < 0 || pending.entries[i].deadline < soonest) soonest = pending.entries[i].deadline;
    }
    int timeout = -1;
    if (soonest >= 0) timeout = static_cast<int>(std::max<int64_t>(0, soonest - monotonic_ms()));
    else if (!block) timeout = 0;
    const int ready = sys::poll(p, 2 + pending.count, timeout);
    if (ready < 0 && errno != EINTR) return nullptr;
    if (ready < 0) continue;
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return nullptr;  // closed
    if (p[1].revents && io->woken()) return nullptr;  // cancelled
    // Hellos first: a client whose hello is here goes before more are accepted.
    for (size_t i = pending.count; i-- > 0;) {
      if (!p[2 + i].revents) continue;
      std::shared_ptr<Conn> conn;
      const Hearing h = hear(s, pending.entries[i].fd, &conn);
      if (h == Hearing::served) {
        pending.remove(i);  // the connection has its socket now
        set_send_buffer(conn->fd);
        return conn;
      }
      if (h == Hearing::closed) return nullptr;
      if (h != Hearing::not_yet) pending.remove(i);
    }
    const int64_t now = monotonic_ms();
    for (size_t i = pending.count; i-- > 0;)
      if (pending.entries[i].deadline <= now) {
        drop_silent(s, pending.entries[i].fd.get());
        pending.remove(i);
      }
    if (p[0].revents & POLLIN) {
      unique_fd fd(sys::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return nullptr;
        continue;
      }
      // A client sends its hello as it connects: it is mostly here already.
      std::shared_ptr<Conn> conn;
      const Hearing h = hear(s, fd, &conn);
      if (h == Hearing::served) {
        set_send_buffer(conn->fd);
        return conn;
      }
      if (h == Hearing::not_yet) {
        pending.add(std::move(fd), now + kHelloMs);
      } else {
        fd.reset();
        if (h == Hearing::closed) return nullptr;
      }
    }
  }
}

// Hands a new end to the table; an end that finds no slot is closed again.
HANDLE publish(const std::shared_ptr<PipeEnd>& end) {
  HANDLE h = insert_handle(end);
  if (!h) {
    DWORD e = GetLastError();
    end->closed();
    return fail(e), INVALID_HANDLE_VALUE;
  }
  return h;
}

// ---- shared pieces of the calls ------------------------------------------------------------

std::shared_ptr<PipeEnd> find_end(HANDLE h) { return lookup_as<PipeEnd>(h, Kind::pipe); }

// A client that opened before any ConnectNamedPipe is connected already, as
// on Windows: the calls that need a connection accept it first, unless a
// ConnectNamedPipe is taking it (it must not be left waiting). The
// connection, or null when there was none to take.
std::shared_ptr<Conn> accept_early_client(PipeEnd& e) {
  if (!e.server) return nullptr;
  auto& s = static_cast<PipeServer&>(e);
  {
    std::lock_guard lock(pipe_names().mutex);
    if (s.state != State::listening || s.accepting ||
        slot_state(s.owned->state().slots[s.slot].word.load()) != kSlotClaimed)
      return nullptr;
  }
  return accept_claimant(s, false);
}

// The connection a read, write, peek or flush works on, or null with the
// error that the end's state gives.
std::shared_ptr<Conn> current(PipeEnd& e, DWORD* error) {
  if (!e.server) return static_cast<PipeClient&>(e).conn;
  auto& s = static_cast<PipeServer&>(e);
  std::lock_guard lock(pipe_names().mutex);
  if (s.state == State::connected) return s.conn;
  *error = error_for(s.state);
  return nullptr;
}

// The checks every transfer makes first: the connection to use, with the end
// it belongs to, or null with the last error set.
std::shared_ptr<Conn> begin_transfer(HANDLE h, bool reading, LPOVERLAPPED overlapped, const void* buffer,
                                     DWORD size, std::shared_ptr<PipeEnd>* end) {
  auto e = find_end(h);
  if (!e) return nullptr;
  if (overlapped) return fail(ERROR_INVALID_PARAMETER), nullptr;
  // A client may do what it was granted: the open refused the directions
  // that the pipe does not have, unless MAXIMUM_ALLOWED took them all.
  bool allowed = e->server ? (reading ? e->can_read() : e->can_write())
                           : (static_cast<PipeClient&>(*e).want & (reading ? kWantRead : kWantWrite)) != 0;
  if (!allowed) return fail(ERROR_ACCESS_DENIED), nullptr;
  DWORD error = 0;
  auto c = accept_early_client(*e);
  if (!c) c = current(*e, &error);
  if (!c) return fail(error), nullptr;
  // Windows' codes for a missing buffer differ by direction (Wine pins both).
  if (!buffer && size) return fail(reading ? ERROR_NOACCESS : ERROR_INVALID_USER_BUFFER), nullptr;
  *end = std::move(e);
  return c;
}

DWORD read_failure(const PipeEnd& e, const Conn& c) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  if (e.server || c.local == kClosed) return ERROR_BROKEN_PIPE;
  return c.remote() == kDisconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

// A write that finds the connection over fails with "no data"; one that was
// under way when the peer closed, with "broken pipe" (so Windows fails the
// writes that a closing end leaves pending).
DWORD write_failure(const PipeEnd& e, const Conn& c, bool under_way) {
  if (c.local == kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  const DWORD closed = under_way ? ERROR_BROKEN_PIPE : ERROR_NO_DATA;
  if (e.server || c.local == kClosed) return closed;
  return c.remote() == kDisconnected ? ERROR_PIPE_NOT_CONNECTED : closed;
}

// A client whose server disconnected may not read what is still queued.
bool server_disconnected(const PipeEnd& e, const Conn& c) {
  return !e.server && c.page->ended[kServerSide].load() == kDisconnected;
}

}  // namespace
}  // namespace prn::posix

using namespace prn::posix;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_size, DWORD in_size, DWORD default_timeout, LPSECURITY_ATTRIBUTES) {
  PipeName pn;
  if (DWORD e = check_pipe_name(name, &pn, {ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_INVALID_NAME}))
    return fail(e), INVALID_HANDLE_VALUE;
  const uint8_t access = open_mode & PIPE_ACCESS_DUPLEX;
  bool message_type = pipe_mode & PIPE_TYPE_MESSAGE;
  const bool message_read = pipe_mode & PIPE_READMODE_MESSAGE;
  if (!access || (open_mode & FILE_FLAG_OVERLAPPED) || (message_read && !message_type) ||
      max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES)
    return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  if (pipe_mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;
  DWORD error = 0;
  std::string dir;
  if (!runtime_dir(&dir, &error)) return fail(error), INVALID_HANDLE_VALUE;

  PipeNames& r = pipe_names();
  std::unique_lock lock(r.mutex);
  std::shared_ptr<NameEntry> entry;
  std::shared_ptr<PipeServer> server;
  unique_fd listen_fd;
  try {
    std::string key = dir + "/" + pn.stem;
    auto it = r.names.find(key);
    if (it != r.names.end()) {
      entry = it->second;
      if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) || entry->open_mode != access || entry->folded != pn.folded)
        return fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
      if (entry->max_instances != PIPE_UNLIMITED_INSTANCES && entry->instances.size() >= entry->max_instances)
        return fail(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
      // Another type asked for is not refused: the instance is of the
      // name's type at both ends (its client learns it from the name), as
      // on Windows. It keeps the read mode it asked for.
      message_type = entry->message_type;
    } else {
      entry = std::make_shared<NameEntry>();
      entry->key = key;
      entry->folded = pn.folded;
      entry->open_mode = access;
      entry->message_type = message_type;
      entry->max_instances = max_instances;
      const NameParams params{access, message_type, default_timeout ? default_timeout : kDefaultWaitMs};
      if (DWORD e = OwnedName::claim(dir, pn, params, &entry->owned)) return fail(e), INVALID_HANDLE_VALUE;
      r.names[key] = entry;
    }
    const int slot = entry->owned->free_slot();
    if (slot < 0) error = ERROR_PIPE_BUSY;
    if (slot >= 0) listen_fd = entry->owned->listen(slot, &error);
    if (listen_fd) {
      // Not make_shared: it would forward the socket's owner through std
      // templates that the library's symbol rules export as ours.
      server.reset(new PipeServer(entry, access, message_type, message_read, in_size, out_size, slot,
                                  std::move(listen_fd)));
      entry->instances.push_back(server.get());
      entry->owned->set_listening(slot, in_size, out_size);
    }
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    server.reset();
  }
  if (!server) {
    listen_fd.reset();
    if (entry && entry->owned && entry->instances.empty()) drop_name(r, entry);
    return fail(error), INVALID_HANDLE_VALUE;
  }
  lock.unlock();
  HANDLE h = publish(server);
  if (h != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);  // as Windows leaves it
  return h;
}

BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!e->server) return fail(ERROR_INVALID_FUNCTION), FALSE;
  if (overlapped) return fail(ERROR_INVALID_PARAMETER), FALSE;
  auto& s = static_cast<PipeServer&>(*e);
  bool came_first = false;
  {
    std::lock_guard lock(pipe_names().mutex);
    switch (s.state) {
      case State::connected:
        return fail(peer_hung_up(s.conn->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED), FALSE;
      case State::disconnected:
        s.state = State::listening;
        s.owned->set_listening_again(s.slot);
        break;
      case State::listening:
        came_first = slot_state(s.owned->state().slots[s.slot].word.load()) == kSlotClaimed;
        break;
      case State::closed: return fail(error_for(s.state)), FALSE;
    }
    s.accepting++;
  }
  SyncIo io;
  auto c = accept_claimant(s, true, &io);
  {
    std::lock_guard lock(pipe_names().mutex);
    s.accepting--;
  }
  if (!c) return fail(io.cancelled() ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE), FALSE;
  if (came_first) return fail(peer_hung_up(c->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED), FALSE;
  return TRUE;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE pipe) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!e->server) return fail(ERROR_NOT_SUPPORTED), FALSE;
  auto& s = static_cast<PipeServer&>(*e);
  // A client that opened before any ConnectNamedPipe is the one cut off.
  accept_early_client(s);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(pipe_names().mutex);
    if (s.state != State::connected) return fail(error_for(s.state)), FALSE;
    c = std::move(s.conn);
    s.state = State::disconnected;
  }
  c->end(kDisconnected);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags,
                          HANDLE) {
  PipeName pn;
  // This layer has pipes only: any other name is a file that is not there.
  if (DWORD e = check_pipe_name(name, &pn, {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND}))
    return fail(e), INVALID_HANDLE_VALUE;
  if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING || (flags & FILE_FLAG_OVERLAPPED))
    return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  uint8_t want = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) want |= kWantRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) want |= kWantWrite;
  if (access & MAXIMUM_ALLOWED) want |= kWantMost;
  DWORD error = 0;
  std::string dir;
  if (!runtime_dir(&dir, &error)) return fail(error), INVALID_HANDLE_VALUE;
  auto view = find_name(dir, pn, &error);
  if (!view) return fail(error), INVALID_HANDLE_VALUE;
  NameState& st = view->state();
  if (((want & kWantRead) && !(st.open_mode & PIPE_ACCESS_OUTBOUND)) ||
      ((want & kWantWrite) && !(st.open_mode & PIPE_ACCESS_INBOUND)))
    return fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;

  uint32_t generation = 0;
  int slot = claim_instance(st, &generation);
  // Busy. A claim whose process died on its way in holds the instance for
  // nobody: it is given back (a look at each claimant, only on this path).
  if (slot < 0 && reclaim_dead_claims(st)) slot = claim_instance(st, &generation);
  if (slot < 0) return fail(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
  int page_fd = -1;
  LinkPage* page = nullptr;
  if (!new_link_page(st.slots[slot].out_size, st.slots[slot].in_size, st.owner, &page_fd, &page)) {
    release_claim(st, slot, generation);
    return fail(ERROR_NO_SYSTEM_RESOURCES), INVALID_HANDLE_VALUE;
  }
  // Until the hello is out, the server cannot have the page: a failure gives
  // it straight back.
  auto unused_page = [&] {
    page->server_done.store(1);
    release_link_page(page, kClientSide);
  };
  unique_fd fd = connect_instance(dir, pn, slot);
  if (!fd) {
    const int why = errno;
    release_claim(st, slot, generation);
    unused_page();
    if (why != ECONNREFUSED && why != ENOENT) return fail(ERROR_NO_SYSTEM_RESOURCES), INVALID_HANDLE_VALUE;
    // The instance closed after our claim, or its process died.
    if (st.live.load() && ::kill(st.owner, 0) == 0) return fail(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
    forget_name(dir, pn);
    return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  }
  if (!send_hello(fd.get(), {st.incarnation, generation, static_cast<uint16_t>(slot), want, 0}, page_fd)) {
    // The instance went as we came, or the send failed: a server that never
    // read a whole hello cannot tell whose claim it was, so it is given back
    // here (only if it is still ours).
    fd.reset();
    release_claim(st, slot, generation);
    release_link_page(page, kClientSide);
    return fail(ERROR_PIPE_NOT_CONNECTED), INVALID_HANDLE_VALUE;
  }
  // Full rights, as for every object of our own; Windows and Wine grant
  // them even against the pipe's direction (such writes are never read).
  if (want & kWantMost) want |= kWantRead | kWantWrite;
  std::shared_ptr<Conn> conn = make_conn(std::move(fd), page, kClientSide);
  if (!conn) return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
  std::shared_ptr<PipeClient> client;
  try {
    client = std::make_shared<PipeClient>(conn, want, static_cast<uint8_t>(st.open_mode), st.message_type != 0);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;  // the connection closes with `conn`
  }
  HANDLE h = publish(client);
  // As for a file: OPEN_ALWAYS says that the pipe was there already.
  if (h != INVALID_HANDLE_VALUE) SetLastError(creation == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  PipeName pn;
  if (DWORD e = check_pipe_name(name, &pn, {ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}))
    return fail(e), FALSE;
  DWORD error = 0;
  std::string dir;
  if (!runtime_dir(&dir, &error)) return fail(error), FALSE;
  if (DWORD e = wait_for_instance(dir, pn, timeout)) return fail(e), FALSE;
  return TRUE;
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
  auto e = find_end(pipe);
  if (!e) return FALSE;
  if (!mode) return TRUE;
  if (*mode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if ((*mode & PIPE_READMODE_MESSAGE) && !e->message_type) return fail(ERROR_INVALID_PARAMETER), FALSE;
  if (*mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED), FALSE;  // every call here blocks
  e->message_read = (*mode & PIPE_READMODE_MESSAGE) != 0;
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(file, true, overlapped, buffer, to_read, &e);
  if (!c) return FALSE;
  const bool message_read = e->message_read;

  SyncIo io;
  std::lock_guard lock(c->read_mutex);
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  if (!to_read && !message_read) {
    // A byte read of nothing waits, as on Windows, until there is something
    // to read, and leaves it there; it fails once the peer is gone.
    // The wait is one that a cancellation ends, as every read's.
    if (c->in_message && c->left) return TRUE;
    for (;;) {
      if (!io.wait(c->fd, POLLIN)) return fail(ERROR_OPERATION_ABORTED), FALSE;
      char first;
      ssize_t r = sys::recv(c->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0) return TRUE;
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return fail(read_failure(*e, *c)), FALSE;
    }
  }
  auto* out = static_cast<char*>(buffer);
  DWORD got = 0;
  bool waited = false;  // only the first message is waited for
  for (;;) {
    if (!c->in_message) {
      // A byte read goes on into the messages already queued; an empty one
      // adds nothing, but one alone is what the read finds (as on Windows).
      int queued = 0;
      if (waited && (::ioctl(c->fd, FIONREAD, &queued) != 0 || queued < static_cast<int>(sizeof(FrameHeader))))
        break;
      FrameHeader h;
      // The wait for a frame is a poll for input only (a blocking recv also
      // wakes for the peer's reads of what we sent), and one that a
      // cancellation ends.
      size_t header_got = 0;
      int r = io.recv_all(c->fd, &h, sizeof h, &header_got);
      // A header comes whole with its message; cut in two, the rest is moments away.
      if (r == -2 && header_got) r = recv_all(c->fd, reinterpret_cast<char*>(&h) + header_got, sizeof h - header_got);
      if (r == -2) {
        if (read) *read = got;
        return fail(ERROR_OPERATION_ABORTED), FALSE;
      }
      if (r != 1) {
        if (waited) break;
        return fail(read_failure(*e, *c)), FALSE;
      }
      c->left = h.length;
      c->in_message = true;
    }
    waited = true;
    DWORD take = c->left < to_read - got ? c->left : to_read - got;
    if (take) c->claim(take);
    for (DWORD part; take; take -= part) {
      part = take < kReadChunk ? take : kReadChunk;
      size_t part_got = 0;
      int r = io.recv_all(c->fd, out + got, part, &part_got);
      if (r == -2) {
        // What came is taken, so the rest of the message is still whole for the next read.
        c->took(part_got);
        c->left -= static_cast<DWORD>(part_got);
        got += static_cast<DWORD>(part_got);
        if (!c->left) c->in_message = false;
        if (read) *read = got;
        return fail(ERROR_OPERATION_ABORTED), FALSE;
      }
      if (r != 1) {
        c->in_message = false;  // the peer went away in the middle of the message
        return fail(read_failure(*e, *c)), FALSE;
      }
      c->took(part);
      c->left -= part;
      got += part;
    }
    if (!c->left) c->in_message = false;
    if (message_read) {
      if (read) *read = got;
      if (c->left) return fail(ERROR_MORE_DATA), FALSE;
      return TRUE;
    }
    if (got == to_read) break;
  }
  if (read) *read = got;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(file, false, overlapped, buffer, to_write, &e);
  if (!c) return FALSE;
  if (!to_write && !e->message_type) return TRUE;  // a byte stream has nothing to send

  if (c->page->ended[c->peer()].load() != kNone) return fail(write_failure(*e, *c, false)), FALSE;
  SyncIo io;
  uint64_t end_of_write;
  {
    std::lock_guard lock(c->write_mutex);
    FrameHeader h{to_write};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(buffer), to_write}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = to_write ? 2 : 1;
    size_t left = sizeof h + to_write;
    while (left) {
      // Cancellable until the first byte is out; after that the message
      // must go whole.
      const bool untouched = left == sizeof h + to_write;
      ssize_t r = sys::sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!io.wait(c->fd, POLLOUT) && untouched) return fail(ERROR_OPERATION_ABORTED), FALSE;
        if (!untouched && io.cancelled()) {
          pollfd p{c->fd, POLLOUT, 0};
          sys::poll(&p, 1, -1);
        }
        continue;
      }
      if (r <= 0) return fail(write_failure(*e, *c, left < sizeof h + to_write)), FALSE;
      left -= static_cast<size_t>(r);
      size_t n = static_cast<size_t>(r);
      while (n && m.msg_iovlen) {
        if (n >= m.msg_iov->iov_len) {
          n -= m.msg_iov->iov_len;
          m.msg_iov++;
          m.msg_iovlen--;
        } else {
          m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + n;
          m.msg_iov->iov_len -= n;
          n = 0;
        }
      }
    }
    end_of_write = c->written.fetch_add(to_write) + to_write;
  }
  // As on Windows, the write is done once no more of it is unread than the
  // reader's buffer holds; till then the bytes are not delivered, and an end
  // of the connection fails the write.
  const uint32_t quota = c->page->quota[c->side];
  if (to_write && end_of_write > quota && !c->wait_taken(end_of_write - quota, true))
    return fail(io.cancelled() ? ERROR_OPERATION_ABORTED : write_failure(*e, *c, true)), FALSE;
  if (written) *written = to_write;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
  auto e = find_end(file);
  if (!e) return FALSE;
  DWORD error = 0;
  auto c = accept_early_client(*e);
  if (!c) c = current(*e, &error);
  if (!c) return TRUE;  // a server end without a client has nothing to flush
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  SyncIo io;
  if (c->wait_taken(c->written.load(), false)) return TRUE;
  if (io.cancelled()) return fail(ERROR_OPERATION_ABORTED), FALSE;
  return fail(read_failure(*e, *c)), FALSE;  // the peer went without reading it all
}

BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD buffer_size, LPDWORD read, LPDWORD total_available,
                          LPDWORD left_this_message) {
  if (read) *read = 0;
  if (total_available) *total_available = 0;
  if (left_this_message) *left_this_message = 0;
  std::shared_ptr<PipeEnd> e;
  auto c = begin_transfer(pipe, true, nullptr, nullptr, 0, &e);
  if (!c) {
    DWORD error = GetLastError();  // a server end without a client is no pipe to look into
    return fail(error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_PIPE_LISTENING ? ERROR_BAD_PIPE : error), FALSE;
  }
  std::lock_guard lock(c->read_mutex);
  if (server_disconnected(*e, *c)) return fail(ERROR_PIPE_NOT_CONNECTED), FALSE;
  // Look at what is queued without taking it: the current message's rest,
  // then whole frames.
  constexpr size_t kLookLimit = 16u << 20;
  int queued = 0;
  if (::ioctl(c->fd, FIONREAD, &queued) != 0) queued = 0;
  std::vector<char> q;
  ssize_t got = 0;
  if (queued > 0) {
    try {
      q.resize(static_cast<size_t>(queued) < kLookLimit ? static_cast<size_t>(queued) : kLookLimit);
    } catch (const std::bad_alloc&) {
      return fail(ERROR_NOT_ENOUGH_MEMORY), FALSE;
    }
    got = sys::recv(c->fd, q.data(), q.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) got = 0;
  }
  const size_t have = static_cast<size_t>(got);
  // A message pipe is peeked in messages whatever its read mode, as
  // Windows documents: the first message only. A byte pipe shows all queued.
  const bool one_message = e->message_type;
  auto* out = static_cast<char*>(buffer);
  const size_t room = buffer ? buffer_size : 0;
  size_t copied = 0, total = 0, message_left = 0, copied_of_first = 0;
  bool have_message = false;
  auto take = [&](size_t from, size_t n) {
    total += n;
    if (one_message && have_message) return;
    size_t part = n < room - copied ? n : room - copied;
    if (part) std::memcpy(out + copied, q.data() + from, part);
    copied += part;
    if (!have_message) copied_of_first = part;
  };
  size_t pos = 0;
  if (c->in_message) {
    take(0, c->left < have ? c->left : have);
    have_message = true;
    message_left = c->left;
    pos = c->left;
  }
  while (pos + sizeof(FrameHeader) <= have) {
    FrameHeader h;
    std::memcpy(&h, q.data() + pos, sizeof h);
    size_t body = pos + sizeof h;
    take(body, body + h.length <= have ? h.length : have - body);
    if (!have_message) message_left = h.length;
    have_message = true;
    pos = body + h.length;
  }
  if (static_cast<size_t>(queued) > have) total += static_cast<size_t>(queued) - have;
  if (!have_message && peer_hung_up(c->fd)) return fail(read_failure(*e, *c)), FALSE;
  if (read) *read = static_cast<DWORD>(copied);
  if (total_available) *total_available = static_cast<DWORD>(total);
  // A byte pipe has no message: what is left of it is 0 minus what was
  // copied, as Windows answers (0 only when nothing was copied).
  if (left_this_message)
    *left_this_message = e->message_type ? static_cast<DWORD>(message_left - copied_of_first)
                                         : static_cast<DWORD>(0u - copied);
  return TRUE;
}

}  // extern "C"
