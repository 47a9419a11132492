// Named pipes: types and read modes, partial reads and peeks, buffer quotas,
// busy and waiting, instances, access, the ends of a connection, flush,
// waitable handles, name forms and lengths, peers in other processes.
#include "conformance/conformance.h"

#include <vector>

namespace prn::conformance {
namespace {

// The type half says how the pipe keeps what is written, the read mode half how one end takes it
// out. The read mode here is that of the server end; a client end starts in byte mode whatever the
// type and has to change it itself.
constexpr DWORD kMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD kBytes = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
// Given for both directions by server(). A pattern of 100 bytes fits in it, while kBulk is 256
// times as large.
constexpr DWORD kQuota = 4096;
constexpr DWORD kBulk = 1 << 20;  // far beyond any quota
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// The defaults give a duplex message pipe with a single instance, so a second client finds it
// busy. Without FILE_FLAG_OVERLAPPED in open_mode, calls on the handle block their thread, which
// is why cases that expect a wait make the call on a Thread. A timeout of 0 selects the system's
// default wait.
unique_pipe server(const wstring& name, DWORD pipe_mode = kMessage, DWORD open_mode = PIPE_ACCESS_DUPLEX,
                   DWORD instances = 1, DWORD timeout = 0) {
  return unique_pipe(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, instances, kQuota, kQuota, timeout, nullptr));
}

// Opening is all a client does to connect; the server end need not have called ConnectNamedPipe
// first. The new end reads in byte mode until set_mode changes it.
unique_pipe client(const wstring& name, DWORD access = kReadWrite) {
  return unique_pipe(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// The mode carries both the read mode and the wait mode, so a call that names only a read mode
// also sets PIPE_WAIT, which is zero. The two null pointers leave the collection settings alone.
std::string set_mode(HANDLE h, DWORD mode) { return ok(SetNamedPipeHandleState(h, &mode, nullptr, nullptr)); }

// Bytes are reported even when the read fails, because a message longer than the buffer fails with
// ERROR_MORE_DATA and still delivers a part: "abcdef" read with size 4 gives a failure, n=4 and
// "abcd". A size of 0 passes a null buffer.
std::string read(HANDLE h, DWORD size) {
  std::string buf(size, '\0');
  DWORD got = 0;
  BOOL r = ReadFile(h, size ? buf.data() : nullptr, size, &got, nullptr);
  // Kept in a statement of its own: the order in which join's arguments are evaluated is
  // unspecified, and the last error has to be taken before other work can change it.
  std::string result = ok(r);
  return join(result, num("n", got), data(buf.data(), got));
}

// An empty string is still a real call of WriteFile with 0 bytes, which on a message pipe queues
// an empty message.
std::string write(HANDLE h, const std::string& bytes) {
  DWORD put = 0;
  BOOL r = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  std::string result = ok(r);
  return join(result, num("n", put));
}

// Takes nothing out of the pipe and does not wait for data, so cases use it where a read could
// block. "avail" counts what is queued, "left" what remains of the current message after the bytes
// copied; on a byte pipe "left" is 0.
std::string peek(HANDLE h, DWORD size) {
  std::string buf(size, '\0');
  DWORD got = 0, available = 0, left = 0;
  BOOL r = PeekNamedPipe(h, size ? buf.data() : nullptr, size, &got, &available, &left);
  std::string result = ok(r);
  // The counts mean nothing after a failure, so only the result and its error are reported.
  if (!r) return result;
  return join(result, num("n", got), num("avail", available), num("left", left), data(buf.data(), got));
}

// A connected pair: the client in message read mode unless asked otherwise.
struct Pair {
  // Members are destroyed in reverse order, so the client end goes before the server end unless a
  // case resets one of them earlier.
  unique_pipe s, c;
  explicit Pair(DWORD pipe_mode = kMessage, bool client_messages = true, const std::string& tag = "pair") {
    wstring name = unique_pipe_name(tag);
    s = server(name, pipe_mode);
    c = client(name);
    // PIPE_TYPE_BYTE is zero, so only the message bit can tell the types apart. Byte pipes are
    // passed over because message read mode is refused on them.
    if (client_messages && (pipe_mode & PIPE_TYPE_MESSAGE)) set_mode(c.get(), PIPE_READMODE_MESSAGE);
  }
};

// Letters step by 7 (a, h, o, v, c, ...) and shift by one more every 251 bytes, so the sequence
// repeats only after 251 * 26 = 6526 bytes. At i = 251 the sum is 1757 + 1 = 1758, and 1758 % 26 =
// 16 gives 'q'. A lost or doubled run of 4096 or 65536 bytes therefore does not line up again and
// shows as a mismatch.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Reads until `size` bytes came or a read fails; answers whether they were
// the pattern.
std::string drain(HANDLE h, size_t size) {
  std::string got;
  // Smaller than a bulk message on purpose of the loop below: 1 MiB takes 16 full reads of 64 KiB,
  // of which the first 15 end in ERROR_MORE_DATA when the pipe is read by messages.
  std::vector<char> buf(64 * 1024);
  while (got.size() < size) {
    DWORD n = 0;
    BOOL r = ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    // ERROR_MORE_DATA still delivered n bytes and must not end the loop; with other failures the
    // bytes gathered so far are what gets compared.
    if (!r && GetLastError() != ERROR_MORE_DATA) break;
    got.append(buf.data(), n);
  }
  // The comparison is with the whole pattern, so both a short result and one with extra bytes give
  // intact=0.
  return join(num("read", static_cast<long long>(got.size())), num("intact", got == pattern(size)));
}

// ---- types, read modes, partial reads --------------------------------------------

void message_partial_reads() {
  // Three messages are queued, the last of them empty. Reads of 4 then walk through "abcd" with
  // more to come, "ef", "gh" and the empty message, which uses up a read of its own. The closing
  // peek shows what is still queued without the risk of blocking.
  Pair p;
  for (const char* m : {"abcdef", "gh", ""}) write(p.s.get(), m);
  report("null_buffer", read(p.c.get(), 0));
  report("first", read(p.c.get(), 4));
  report("rest", read(p.c.get(), 4));
  report("next", read(p.c.get(), 4));
  report("empty", read(p.c.get(), 4));
  report("after", peek(p.c.get(), 0));
}

// In message mode a peek shows no more than the first message, even with room for 32 bytes. Only
// the read removes "abcdef", so "gh" comes into view in the last peek.
void message_peeks() {
  Pair p;
  for (const char* m : {"abcdef", "gh"}) write(p.s.get(), m);
  report("no_buffer", peek(p.c.get(), 0));
  report("short", peek(p.c.get(), 4));
  report("large", peek(p.c.get(), 32));
  report("then_read", read(p.c.get(), 32));
  report("second", peek(p.c.get(), 32));
}

// Writes leave no boundary in a byte pipe: "ab" and "cd" come back as "abcd" from one read. Taking
// 4 of 6 bytes is a plain success here, with "ef" left for the next read, not the ERROR_MORE_DATA
// of a message read.
void byte_read_across_writes() {
  Pair p(kBytes);
  write(p.s.get(), "ab");
  write(p.s.get(), "cd");
  report("peek", peek(p.c.get(), 10));
  report(read(p.c.get(), 10));
  write(p.s.get(), "abcdef");
  report("partial", read(p.c.get(), 4));
  report("partial_rest", read(p.c.get(), 4));
}

// A message pipe read in byte mode: the client's default after CreateFileW.
void message_pipe_client_byte_mode() {
  // The false keeps Pair from switching the client to message mode, so it reads bytes from a pipe
  // that stores messages.
  Pair p(kMessage, false);
  write(p.s.get(), "ab");
  write(p.s.get(), "cd");
  report("peek", peek(p.c.get(), 10));
  report(read(p.c.get(), 10));
  // An empty message goes in ahead of "xy"; the count reported next tells whether it ended the
  // read by itself or was passed over.
  write(p.s.get(), "");
  write(p.s.get(), "xy");
  report("after_empty", read(p.c.get(), 10));
  write(p.s.get(), "abcdef");
  report("partial", read(p.c.get(), 4));
}

// A message pipe whose server reads in byte mode.
void message_pipe_server_byte_mode() {
  // Pair still puts the client into message mode, but only the server reads here, and its read
  // mode was fixed by the flags it was created with.
  Pair p(PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT);
  write(p.c.get(), "ab");
  write(p.c.get(), "cd");
  report(read(p.s.get(), 10));
}

void zero_length_writes() {
  Pair messages;
  report("message_write", write(messages.s.get(), ""));
  report("message_peek", peek(messages.c.get(), 4));
  report("message_read", read(messages.c.get(), 4));
  // The byte pipe is only peeked: a write of no bytes leaves nothing to read there, and a read
  // would wait.
  Pair bytes(kBytes);
  report("byte_write", write(bytes.s.get(), ""));
  report("byte_peek", peek(bytes.c.get(), 4));
}

void modes() {
  // Each row gets a pipe with a fresh name, so its result hangs on its own flags and not on an
  // instance left by another row. Message reads on a byte type pipe are a pair of flags that Win32
  // does not allow.
  struct Mode {
    const char* name;
    DWORD open_mode, pipe_mode;
  } const cases[] = {
      {"no_access", 0, kMessage},
      {"byte_type_message_reads", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE},
      {"byte", PIPE_ACCESS_DUPLEX, kBytes},
      {"inbound", PIPE_ACCESS_INBOUND, kMessage},
      {"outbound", PIPE_ACCESS_OUTBOUND, kMessage},
  };
  for (const Mode& m : cases) report(m.name, handle(server(unique_pipe_name("mode"), m.pipe_mode, m.open_mode).get()));
  // PIPE_NOWAIT: Windows honours it, Wine ignores it.
  report("nowait_create", handle(server(unique_pipe_name("nowait"), kMessage | PIPE_NOWAIT).get()));
  {
    Pair p;
    report("nowait_set_state", set_mode(p.c.get(), PIPE_READMODE_MESSAGE | PIPE_NOWAIT));
  }
  // Pair leaves the read mode of a byte pipe alone, so these calls are the first to set it on this
  // client.
  Pair bytes(kBytes);
  report("set_message_on_byte_pipe", set_mode(bytes.c.get(), PIPE_READMODE_MESSAGE));
  report("set_unknown_mode", set_mode(bytes.c.get(), 0x10));
  report("set_byte_on_byte_pipe", set_mode(bytes.c.get(), PIPE_READMODE_BYTE));
}

// ---- buffer quotas ---------------------------------------------------------------
// A write beyond the pipe's quota completes only as the reader takes the
// bytes; the writer learns when the reader goes away.

void quota_small_write_completes() {
  Pair p;
  std::string result;
  // The lambda holds p and result by reference. Both are declared before the Thread and so outlive
  // it; keep that order when changing this or the cases like it.
  Thread writer([&] { result = write(p.s.get(), pattern(100)); });
  bool done = writer.join();
  report(join(num("done", done), result));
}

void quota_bulk_write_waits_for_reader() {
  Pair p;
  std::string result;
  Thread writer([&] { result = write(p.s.get(), pattern(kBulk)); });
  // Only the state of the thread is reported at this point. While the write is pending, result
  // still belongs to the writer and must not be read.
  report("before_read", num("done", writer.join(kBlockedMs)));
  // Taking the bytes is what lets the write finish, so the drain has to come before the second
  // join.
  std::string drained = drain(p.c.get(), kBulk);
  bool done = writer.join();
  report("after_read", join(num("done", done), result, drained));
}

// Only what reads take (or have under way) counts, not what the writer has
// sent: a reader that takes a part of the write and stops leaves it pending,
// whether the pipe keeps messages or not.
void quota_bulk_write_partial_read() {
  // Each mode runs on a pair of its own, and the tag keeps the two sets of steps apart in the
  // report.
  for (DWORD mode : {kMessage, kBytes}) {
    const std::string tag = mode == kMessage ? "message" : "byte";
    Pair p(mode);
    const std::string bytes = pattern(kBulk);
    std::string result;
    Thread writer([&] { result = write(p.s.get(), bytes); });
    std::string part(64 * 1024, '\0');
    DWORD got = 0;
    // One read takes at most 65536 of the 1048576 bytes and leaves 983040 in the pipe or with the
    // writer. On the message pipe it fails with ERROR_MORE_DATA, which is part of the expected
    // report.
    std::string first = ok(ReadFile(p.c.get(), part.data(), static_cast<DWORD>(part.size()), &got, nullptr));
    // Cut to what really came, because the loop and the final comparison rely on part.size() being
    // a count of bytes read.
    part.resize(got);
    report(tag + ".after_part", join(first, num("n", got), num("done", writer.join(kBlockedMs))));
    std::string rest;
    // Large enough for the whole write, so the rest of the message fits in one read and
    // ERROR_MORE_DATA needs no special case below.
    std::vector<char> buf(kBulk);
    while (part.size() + rest.size() < bytes.size()) {
      DWORD n = 0;
      BOOL r = ReadFile(p.c.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
      // Appended before the result is looked at, so bytes delivered by a failing read are counted.
      // A read of no bytes also ends the loop, which could otherwise spin.
      rest.append(buf.data(), n);
      if (!r || !n) break;
    }
    bool done = writer.join();
    report(tag + ".after_rest",
           join(num("done", done), result, num("read", static_cast<long long>(part.size() + rest.size())),
                num("intact", part + rest == bytes)));
  }
}

void quota_bulk_write_then_reader_closes() {
  Pair p;
  std::string result;
  Thread writer([&] { result = write(p.s.get(), pattern(kBulk)); });
  report("before_close", num("done", writer.join(kBlockedMs)));
  p.c.reset();
  bool done = writer.join();
  // The text is cut before " n=", so the line records the outcome and its error but not how many
  // bytes a broken write claims. If there is no " n=", find gives npos and the whole text stays.
  report("after_close", join(num("done", done), result.substr(0, result.find(" n="))));
}

void quota_bulk_write_then_server_disconnects() {
  Pair p;
  std::string result;
  // Here the client writes and the server end, which has read nothing, breaks the connection.
  // DisconnectNamedPipe does not wait for unread data; it throws it away.
  Thread writer([&] { result = write(p.c.get(), pattern(kBulk)); });
  report("before_disconnect", num("done", writer.join(kBlockedMs)));
  std::string disconnected = ok(DisconnectNamedPipe(p.s.get()));
  bool done = writer.join();
  report("after_disconnect", join(disconnected, num("done", done), result.substr(0, result.find(" n="))));
}

// Buffers of size 0: a write still waits for its reader.
void quota_zero_buffers() {
  wstring name = unique_pipe_name("zero");
  // Created directly because server() fixes both buffer sizes at kQuota. Even 100 bytes have no
  // quota to go into here, unlike in quota_small_write_completes.
  unique_pipe s(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, 0, 0, 0, nullptr));
  unique_pipe c = client(name);
  set_mode(c.get(), PIPE_READMODE_MESSAGE);
  report("opened", join(handle(s.get()), handle(c.get())));
  std::string result;
  Thread writer([&] { result = write(s.get(), pattern(100)); });
  report("before_read", num("done", writer.join(kBlockedMs)));
  std::string got = read(c.get(), 200);
  bool done = writer.join();
  // The data is cut off and the count kept, so n shows that the whole message of 100 bytes
  // arrived.
  report("after_read", join(num("done", done), result, got.substr(0, got.find(" data="))));
}

// Without a reader a disconnection must not find the bulk write reported
// as done: the bytes were never read.
void quota_bulk_write_no_reader_then_disconnect() {
  Pair p;
  std::string result;
  Thread writer([&] { result = write(p.s.get(), pattern(kBulk)); });
  bool early = writer.join(kBlockedMs);
  // The writing end itself is disconnected, from another thread than the one blocked in its write.
  // The result is again read only after the second join.
  std::string disconnected = ok(DisconnectNamedPipe(p.s.get()));
  bool done = writer.join();
  report(join(num("done_before", early), disconnected, num("done", done), result.substr(0, result.find(" n="))));
}

// ---- connecting, busy, waiting ------------------------------------------------------

void connect_orders() {
  // The steps build on one another: the pipe has a single instance, and each call depends on the
  // state the previous ones left it in.
  wstring name = unique_pipe_name("connect");
  unique_pipe s = server(name);
  unique_pipe c = client(name);
  // The client is already there, so ConnectNamedPipe answers FALSE with ERROR_PIPE_CONNECTED. That
  // still means a usable connection.
  report("client_first", ok(ConnectNamedPipe(s.get(), nullptr)));
  report("second_client", handle(client(name).get()));
  report("wait_while_connected", ok(WaitNamedPipeW(name.c_str(), 50)));
  // Closing the client does not free the instance. The server has to disconnect it and then listen
  // again, which is why opens are tried after each of these steps.
  c.reset();
  report("second_client_after_close", handle(client(name).get()));
  report("connect_after_client_closed", ok(ConnectNamedPipe(s.get(), nullptr)));
  report("disconnect", ok(DisconnectNamedPipe(s.get())));
  report("client_after_disconnect", handle(client(name).get()));
  report("wait_after_disconnect", ok(WaitNamedPipeW(name.c_str(), 50)));

  bool connected = false;
  // DisconnectNamedPipe left the instance neither connected nor listening; this call makes it
  // available to clients again.
  Thread listener([&] { connected = ConnectNamedPipe(s.get(), nullptr) != 0; });
  // The long timeout covers a listener thread that starts late: the wait ends as soon as the
  // instance listens.
  report("wait_while_listening", ok(WaitNamedPipeW(name.c_str(), Thread::kHangMs)));
  unique_pipe again;
  for (int i = 0; i < 1000 && !again; i++) {  // the listener may not have reached its connect yet
    again = client(name);
    if (!again) Sleep(2);
  }
  // Joined before the report is put together, since connected is written by the listener thread.
  bool joined = listener.join();
  report("listening_takes_client", join(handle(again.get()), num("connect_returned", joined), num("r", connected)));
  again.reset();
  // With its last instance closed the name itself is gone, so the two calls below meet a missing
  // pipe and not a busy one.
  s.reset();
  report("wait_after_close", ok(WaitNamedPipeW(name.c_str(), 50)));
  report("client_after_close", handle(client(name).get()));
}

void wait_forms() {
  wstring name = unique_pipe_name("wait");
  report("no_pipe", ok(WaitNamedPipeW(name.c_str(), 50)));
  // The 300 ms belong to the pipe and are what NMPWAIT_USE_DEFAULT_WAIT refers to below. The
  // instance is free from the moment it is created, without a call of ConnectNamedPipe.
  unique_pipe s = server(name, kMessage, PIPE_ACCESS_DUPLEX, 1, 300);
  report("free_instance", ok(WaitNamedPipeW(name.c_str(), 50)));
  // Takes the only instance, so the wait that follows has to run for the pipe's own timeout.
  unique_pipe c = client(name);
  report("default_timeout_busy", ok(WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT)));
  report("no_prefix", ok(WaitNamedPipeW(W("cf-wait-no-prefix").c_str(), 50)));
}

void instances() {
  wstring name = unique_pipe_name("inst");
  unique_pipe a = server(name, kMessage, PIPE_ACCESS_DUPLEX, 2);
  unique_pipe b = server(name, kMessage, PIPE_ACCESS_DUPLEX, 2);
  report("two_of_two", join(handle(a.get()), handle(b.get())));
  report("third_of_two", handle(server(name, kMessage, PIPE_ACCESS_DUPLEX, 2).get()));
  // Makes room under the limit of two, so the requests that follow are judged by their differing
  // mode, count or flag and not by a full pipe. Instance a stays open to keep the name in being.
  b.reset();
  report("other_open_mode", handle(server(name, kMessage, PIPE_ACCESS_INBOUND, 2).get()));
  report("other_count", handle(server(name, kMessage, PIPE_ACCESS_DUPLEX, 3).get()));
  report("first_instance_flag", handle(server(name, kMessage, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 2).get()));
  // Brings the number of instances back to two, one for each client below.
  b = server(name, kMessage, PIPE_ACCESS_DUPLEX, 2);
  unique_pipe c1 = client(name), c2 = client(name);
  report("two_clients", join(handle(c1.get()), handle(c2.get())));
  report("third_client", handle(client(name).get()));
  set_mode(c1.get(), PIPE_READMODE_MESSAGE);
  set_mode(c2.get(), PIPE_READMODE_MESSAGE);
  write(c1.get(), "one");
  write(c2.get(), "two");
  std::string got_a = read(a.get(), 8), got_b = read(b.get(), 8);
  // Which instance a client gets is not assumed: either pairing passes, as long as each server end
  // reads the message of one client.
  report("each_its_own", num("paired", (got_a.find("one") != std::string::npos && got_b.find("two") != std::string::npos) ||
                                           (got_a.find("two") != std::string::npos && got_b.find("one") != std::string::npos)));
  struct Count {
    const char* name;
    // An instance count may run from 1 to 255, and 255 stands for no fixed limit. The rows test
    // both edges and the values just outside them.
    DWORD count;
  } const counts[] = {{"count_0", 0}, {"count_1", 1}, {"count_255", PIPE_UNLIMITED_INSTANCES}, {"count_256", 256}};
  for (const Count& k : counts)
    report(k.name, handle(server(unique_pipe_name("count"), kMessage, PIPE_ACCESS_DUPLEX, k.count).get()));
  // The same flag as above on a name that has no instance yet.
  report("first_instance_flag_fresh",
         handle(server(unique_pipe_name("first"), kMessage, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE).get()));
}

// A second instance asked for with the other type: its ends work as the
// first instance's type says.
void mixed_instance_types() {
  struct Row {
    const char* step;
    DWORD first, second;
  } const rows[] = {{"message_then_bytes", kMessage, kBytes}, {"bytes_then_message", kBytes, kMessage}};
  for (const Row& row : rows) {
    const std::string step = row.step;
    wstring name = unique_pipe_name("mixed");
    unique_pipe s1 = server(name, row.first, PIPE_ACCESS_DUPLEX, 2);
    // Opened while s1 is the only instance, so the first instance is taken and c2 can later reach
    // only s2.
    unique_pipe c1 = client(name);
    unique_pipe s2 = server(name, row.second, PIPE_ACCESS_DUPLEX, 2);
    report(step + "_create", handle(s2.get()));
    // A refused second instance is a result in itself and has been reported; the steps below need
    // its handle.
    if (!s2) continue;
    unique_pipe c2 = client(name);
    report(step + "_client", handle(c2.get()));
    if (!c2) continue;
    report(step + "_client_message_mode", set_mode(c2.get(), PIPE_READMODE_MESSAGE));
    write(s2.get(), "ab");
    write(s2.get(), "cd");
    // With two writes queued, a peek of 8 tells the types apart: "ab" alone if boundaries are kept
    // and read as messages, "abcd" if they are not.
    report(step + "_client_peek", peek(c2.get(), 8));
    report(step + "_client_read", read(c2.get(), 8));
    DWORD avail = 0;
    // A message read has left "cd" behind. It is taken only when the peek finds bytes, as a read
    // from an empty pipe would block.
    if (PeekNamedPipe(c2.get(), nullptr, 0, nullptr, &avail, nullptr) && avail) read(c2.get(), 8);
    write(c2.get(), "ef");
    write(c2.get(), "gh");
    // The server end was never switched, so it reads in the mode asked for when s2 was created.
    report(step + "_server_peek", peek(s2.get(), 8));
    report(step + "_server_read", read(s2.get(), 8));
  }
}

// What a successful CreateNamedPipeW and CreateFileW leave as the last
// error, and each creation disposition CreateFileW may be given for a pipe.
void last_error_after_success() {
  // Set before each call under test. If the call leaves the last error alone, the report shows
  // this value, e=57568.
  constexpr DWORD kMarker = 0xE0E0;
  wstring name = unique_pipe_name("lasterror");
  // A good handle is reported together with the last error, which handle() is not relied on to
  // show; failures are left to handle().
  auto result = [](HANDLE h) { return h && h != INVALID_HANDLE_VALUE ? join("h=1", num("e", GetLastError())) : handle(h); };
  SetLastError(kMarker);
  unique_pipe first = server(name, kMessage, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
  report("create_named_pipe", result(first.get()));
  struct Row {
    const char* step;
    DWORD creation;
  } const rows[] = {{"open_existing", OPEN_EXISTING}, {"open_always", OPEN_ALWAYS}, {"create_always", CREATE_ALWAYS},
                    {"create_new", CREATE_NEW},       {"truncate_existing", TRUNCATE_EXISTING}};
  std::vector<unique_pipe> kept;
  for (const Row& row : rows) {
    SetLastError(kMarker);
    // Each row gets a new instance, as an earlier open may have used one up. The vector keeps them
    // all open until the end, so the name stays in being.
    kept.push_back(server(name, kMessage, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES));
    // Taken before the marker is set again, which would wipe out what the creation left.
    std::string created = result(kept.back().get());
    SetLastError(kMarker);
    // Called directly because client() allows only OPEN_EXISTING.
    unique_pipe c(CreateFileW(name.c_str(), kReadWrite, 0, nullptr, row.creation, 0, nullptr));
    report(row.step, join(result(c.get()), "instance_" + created));
  }
  // No server is ever made under this name, so the same dispositions show what they do without a
  // pipe, such as whether one of them claims to create something.
  wstring missing = unique_pipe_name("lasterror-missing");
  for (const Row& row : rows) {
    SetLastError(kMarker);
    unique_pipe c(CreateFileW(missing.c_str(), kReadWrite, 0, nullptr, row.creation, 0, nullptr));
    report(std::string("missing_") + row.step, result(c.get()));
  }
}

// A read of 0 bytes from an empty pipe waits for something to read, which it
// leaves there; only an empty message is read by it. Windows does the same:
// Wine's dlls/kernel32/tests/pipe.c, test_blocking_rw ("pipe is empty, the
// next read will block"), pends a 0-byte read until a byte is written,
// without todo_wine.
void zero_byte_reads() {
  struct Row {
    const char* step;
    DWORD mode;
    const char* then_write;
  } const rows[] = {{"bytes", kBytes, "x"}, {"messages", kMessage, "ab"}, {"messages_empty", kMessage, ""}};
  for (const Row& row : rows) {
    Pair p(row.mode, true, "zero");
    std::string got;
    // Started while the pipe is empty, so whether the 0-byte read waits can be seen before
    // anything is written.
    Thread reader([&] { got = read(p.c.get(), 0); });
    const bool blocked = !reader.join(kBlockedMs);
    write(p.s.get(), row.then_write);
    reader.join();
    report(row.step, join(num("blocked", blocked), got));
    // Shows what the read left behind: "x" and "ab" should still be queued, while the empty
    // message has been used up by it.
    report(std::string(row.step) + "_then", peek(p.c.get(), 8));
  }
  Pair p(kBytes, true, "zero");
  // The other order: bytes are there before the read starts, so it has nothing to wait for.
  write(p.s.get(), "yz");
  report("bytes_queued", read(p.c.get(), 0));
  report("bytes_queued_then", peek(p.c.get(), 8));
  Pair idle(kBytes, true, "zero");  // its wait, like any read's, can be cancelled
  std::string got;
  Thread waiting([&] { got = read(idle.c.get(), 0); });
  std::string blocked = num("blocked", !waiting.join(kBlockedMs));
  // Takes the handle of the thread, not of the pipe, and ends the synchronous call that thread is
  // in.
  std::string cancelled = ok(CancelSynchronousIo(waiting.get()));
  report("bytes_cancelled", join(blocked, cancelled, num("ended", waiting.join()), got));
}

// ---- access ----------------------------------------------------------------------
// What a client may open with each access mask, and what it may then do.
// The client writes first; it reads only what the server wrote, so that a
// wrongly granted read cannot block.
void access_masks() {
  struct Server {
    const char* name;
    DWORD open_mode;
  } const servers[] = {{"duplex", PIPE_ACCESS_DUPLEX}, {"inbound", PIPE_ACCESS_INBOUND}, {"outbound", PIPE_ACCESS_OUTBOUND}};
  struct Access {
    const char* name;
    DWORD access;
  } const masks[] = {{"read_write", kReadWrite}, {"read", GENERIC_READ}, {"write", GENERIC_WRITE},
                     {"maximum_allowed", MAXIMUM_ALLOWED}};
  // Three servers by four masks give 12 steps, named such as "inbound.read". A mask the server's
  // open mode does not permit fails at the open and ends its step there.
  for (const Server& sv : servers)
    for (const Access& m : masks) {
      wstring name = unique_pipe_name("access");
      unique_pipe s = server(name, kMessage, sv.open_mode);
      unique_pipe c = client(name, m.access);
      std::string step = std::string(sv.name) + "." + m.name;
      if (!c) {
        report(step, handle(c.get()));
        continue;
      }
      std::string wrote = write(c.get(), "up");
      std::string served = write(s.get(), "down");
      // The text from write() begins with "r=1" only on success. Without that nothing was sent
      // down, and a read would wait for bytes that never come.
      std::string got = served.rfind("r=1", 0) == 0 ? read(c.get(), 8) : "skipped";
      report(step, join("h=1", "write:", wrote, "read:", got));
    }
  // The server end of a one-way pipe.
  {
    wstring name = unique_pipe_name("inbound");
    unique_pipe s = server(name, kMessage, PIPE_ACCESS_INBOUND);
    unique_pipe c = client(name, GENERIC_WRITE);
    // Inbound means from client to server, so this write goes against the only direction the pipe
    // has.
    report("inbound_server_writes", write(s.get(), "x"));
    report("inbound_client_sets_message_mode", set_mode(c.get(), PIPE_READMODE_MESSAGE));
    write(c.get(), "up");
    report("inbound_server_reads", read(s.get(), 8));
  }
  {
    wstring name = unique_pipe_name("outbound");
    // The mirror image: this server end may only write, and its read is to be refused, not left
    // waiting.
    unique_pipe s = server(name, kMessage, PIPE_ACCESS_OUTBOUND);
    unique_pipe c = client(name, GENERIC_READ);
    report("outbound_server_reads", read(s.get(), 8));
  }
}

// ---- bad arguments --------------------------------------------------------------

// Pipe calls on no handle and on a handle of another kind.
void bad_handles() {
  // A valid handle that is no pipe, to set its errors apart from those for a null handle.
  unique_event event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct Target {
    const char* name;
    HANDLE h;
  } const targets[] = {{"null", nullptr}, {"event", event.get()}};
  for (const Target& t : targets) {
    std::string name = t.name;
    report(name + ".read", read(t.h, 4));
    report(name + ".write", write(t.h, "x"));
    report(name + ".peek", peek(t.h, 4));
    report(name + ".connect", ok(ConnectNamedPipe(t.h, nullptr)));
    report(name + ".disconnect", ok(DisconnectNamedPipe(t.h)));
    report(name + ".set_state", set_mode(t.h, PIPE_READMODE_MESSAGE));
  }
}

// A null buffer is refused when bytes would go through it, and fine for 0.
void bad_buffers() {
  Pair p;
  // Preset to 7 before each call, so the report shows whether the call stored a count at all: n=7
  // means it was left untouched.
  DWORD n = 7;
  BOOL r = WriteFile(p.s.get(), nullptr, 4, &n, nullptr);
  report("write_null_4", join(ok(r), num("n", n)));
  n = 7;
  r = WriteFile(p.s.get(), nullptr, 0, &n, nullptr);
  report("write_null_0", join(ok(r), num("n", n)));
  write(p.s.get(), "abcd");
  n = 7;
  r = ReadFile(p.c.get(), nullptr, 4, &n, nullptr);
  report("read_null_4", join(ok(r), num("n", n)));
  // Shows whether the refused read left "abcd" in the pipe.
  report("read_after", read(p.c.get(), 8));
}

// ---- the ends of a connection ------------------------------------------------------

void before_any_client() {
  // The instance is listening but has no client. Reads and writes in this state fail at once
  // instead of waiting for one, so no helper thread is needed.
  unique_pipe s = server(unique_pipe_name("early"));
  report("read", read(s.get(), 4));
  report("write", write(s.get(), "x"));
  report("peek", peek(s.get(), 4));
  report("flush", ok(FlushFileBuffers(s.get())));
  report("disconnect", ok(DisconnectNamedPipe(s.get())));
}

void after_server_disconnects() {
  Pair p;
  // Left unread, because a disconnection drops queued data: the client's read below must not find
  // it.
  write(p.s.get(), "discarded");
  report("disconnect", ok(DisconnectNamedPipe(p.s.get())));
  report("client_read", read(p.c.get(), 16));
  report("client_write", write(p.c.get(), "x"));
  report("client_peek", peek(p.c.get(), 4));
  report("client_flush", ok(FlushFileBuffers(p.c.get())));
  report("server_read", read(p.s.get(), 4));
  report("server_write", write(p.s.get(), "x"));
  report("server_flush", ok(FlushFileBuffers(p.s.get())));
  report("disconnect_again", ok(DisconnectNamedPipe(p.s.get())));
}

// What the remaining end sees once the other closed with "last" unread.
void probe_after_close(HANDLE survivor) {
  // The peek comes first, while "last" is still queued, and does not take it. The first read then
  // empties the pipe, so the second meets the closed end with nothing left to return.
  report("peek", peek(survivor, 0));
  report("read_queued", read(survivor, 16));
  report("read_then", read(survivor, 16));
  report("write", write(survivor, "x"));
  report("peek_then", peek(survivor, 4));
  report("flush", ok(FlushFileBuffers(survivor)));
}

void after_client_closes() {
  Pair p;
  write(p.c.get(), "last");
  // Closing differs from disconnecting: the message written before it stays readable at the server
  // end.
  p.c.reset();
  probe_after_close(p.s.get());
  // The server end stays tied to the departed client until it is disconnected, so this is still a
  // valid call.
  report("disconnect", ok(DisconnectNamedPipe(p.s.get())));
}

void after_server_closes() {
  Pair p;
  write(p.s.get(), "last");
  p.s.reset();
  probe_after_close(p.c.get());
}

// FlushFileBuffers returns once the other end has read what was written.
void flush_waits_for_reader() {
  Pair p;
  write(p.s.get(), "flushed");
  std::string flushed;
  // Run on a thread because the flush cannot return while "flushed" is unread, and the read that
  // releases it is made below.
  Thread flusher([&] { flushed = ok(FlushFileBuffers(p.s.get())); });
  report("before_read", num("done", flusher.join(kBlockedMs)));
  std::string got = read(p.c.get(), 16);
  bool done = flusher.join();
  report("after_read", join(num("done", done), flushed, got));

  Pair empty;
  // With nothing outstanding there is no reader to wait for, so the call is made directly on the
  // case's own thread.
  report("nothing_written", ok(FlushFileBuffers(empty.s.get())));
}

// CancelSynchronousIo ends a call blocked on a pipe with 995 and leaves the
// pipe as it was: a message that comes later is read whole, a client that
// comes later is connected. A thread in no pipe call has nothing to cancel.
void cancel_blocked_calls() {
  auto cancel = [](Thread& t) {
    // The first join doubles as the delay that lets the thread get into its blocking call, since a
    // cancel sent too early would find nothing to cancel.
    std::string blocked = num("blocked", !t.join(kBlockedMs));
    std::string r = ok(CancelSynchronousIo(t.get()));
    return join(blocked, r, num("ended", t.join()));
  };
  {
    wstring name = unique_pipe_name("cancel_connect");
    unique_pipe s = server(name);
    std::string connected;
    Thread t([&] { connected = ok(ConnectNamedPipe(s.get(), nullptr)); });
    // Done in its own statement: cancel() has waited for the thread by the time connected is read
    // in the report.
    std::string c = cancel(t);
    report("connect", join(c, connected));
    // Arrives after the cancelled connect. The next ConnectNamedPipe should find it there and
    // answer ERROR_PIPE_CONNECTED.
    unique_pipe late = client(name);
    report("connect_after", ok(ConnectNamedPipe(s.get(), nullptr)));
  }
  {
    Pair p;
    std::string got;
    Thread t([&] { got = read(p.s.get(), 16); });
    std::string c = cancel(t);
    report("read", join(c, got));
    write(p.c.get(), "later");
    report("read_after", read(p.s.get(), 16));
  }
  {
    Pair p;
    // Leaves something unread, without which the flush would return before it could be cancelled.
    write(p.s.get(), "unread");
    std::string flushed;
    Thread t([&] { flushed = ok(FlushFileBuffers(p.s.get())); });
    std::string c = cancel(t);
    report("flush", join(c, flushed));
    // The cancelled flush must not have cost the message, so it is read back here.
    report("flush_after_read", read(p.c.get(), 16));
  }
  {
    unique_event go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The thread waits on an event, which is not I/O, so a cancel has nothing to act on. The
    // lambda captures nothing, as a thread function requires, and gets the event through its
    // parameter.
    unique_thread t(CreateThread(
        nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, Thread::kHangMs); }, go.get(), 0, nullptr));
    // Expected to time out; it gives the thread time to reach its wait.
    WaitForSingleObject(t.get(), kBlockedMs);
    report("not_in_io", ok(CancelSynchronousIo(t.get())));
    SetEvent(go.get());
    WaitForSingleObject(t.get(), Thread::kHangMs);
    // The thread has ended but its handle is still open, which makes this a different case from
    // the null handle below.
    report("ended", ok(CancelSynchronousIo(t.get())));
  }
  report("bad_handle", ok(CancelSynchronousIo(nullptr)));
}

// A pipe made with a descriptor from its string form; the forms callers
// write, and ones that are refused.
void security_descriptors() {
  // The first two forms are well formed. "ZZ" is no account abbreviation, and the last entry lacks
  // its closing parenthesis.
  struct Form {
    const char* name;
    wstring text;
  } const forms[] = {
      {"owner_system_admins", W("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)")},
      {"with_owner", W("O:BAD:(A;;FA;;;WD)(D;;0x1;;;AN)")},
      {"unknown_account", W("D:P(A;;GA;;;ZZ)")},
      {"unclosed_entry", W("D:(A;;GA;;;SY")},
  };
  for (const Form& f : forms) {
    PSECURITY_DESCRIPTOR d = nullptr;
    BOOL made_it = ConvertStringSecurityDescriptorToSecurityDescriptorW(f.text.c_str(), SDDL_REVISION_1, &d, nullptr);
    std::string r = ok(made_it);
    // What a failure leaves in the out-parameter is not to be used (Wine
    // leaves a value there that LocalFree refuses).
    report(f.name, made_it ? join(r, num("descriptor", d != nullptr)) : r);
    if (!made_it) continue;
    wstring name = unique_pipe_name("secured");
    // Points at the descriptor without copying it, so d must stay allocated until the pipe has
    // been created.
    SECURITY_ATTRIBUTES sa{sizeof sa, d, FALSE};
    // Called directly because server() passes no security attributes.
    unique_pipe s(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, kQuota, kQuota, 0, &sa));
    std::string made = handle(s.get());
    // Opened by the same process, so the step shows whether the descriptor lets its own creator in
    // as a client.
    unique_pipe c = client(name);
    report(std::string(f.name) + "_pipe", join(made, handle(c.get())));
    // The conversion allocates the descriptor and the caller frees it with LocalFree, which
    // answers null on success.
    report(std::string(f.name) + "_free", num("r", LocalFree(d) == nullptr));
  }
  PSECURITY_DESCRIPTOR d = nullptr;
  report("no_out", ok(ConvertStringSecurityDescriptorToSecurityDescriptorW(W("D:").c_str(), SDDL_REVISION_1, nullptr,
                                                                             nullptr)));
  report("no_text", ok(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &d, nullptr)));
}

void waitable_handles() {
  Pair p;
  // A timeout of 0 only looks at the state of the handle, so an unsignalled one is reported as
  // such and cannot hang the case.
  report("server", wait(WaitForSingleObject(p.s.get(), 0)));
  report("client", wait(WaitForSingleObject(p.c.get(), 0)));
  unique_pipe lone = server(unique_pipe_name("lone"));
  report("listening_server", wait(WaitForSingleObject(lone.get(), 0)));
}

// ---- names -----------------------------------------------------------------------

// The forms Win32 normalises for "\\.\" paths reach the same pipe.
void name_forms() {
  wstring base = unique_name("form");
  wstring canonical = W("\\\\.\\pipe\\") + base;
  struct Form {
    const char* name;
    wstring path;
  } const forms[] = {
      {"canonical", canonical},
      {"upper_case", upper_case(canonical)},
      {"forward_slashes", W("//./pipe/") + base},
      {"mixed_slashes", W("\\\\.\\pipe/") + base},
      {"doubled_backslash", W("\\\\.\\pipe\\\\") + base},
      {"trailing_space", canonical + W(" ")},
      {"trailing_dot", canonical + W(".")},
      {"trailing_dots_and_spaces", canonical + W(". .")},
  };
  for (const Form& f : forms) {
    // The server always has the canonical name and only the client's path varies. A new instance
    // for each row keeps the rows independent.
    unique_pipe s = server(canonical, kMessage, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
    unique_pipe c = client(f.path);
    std::string result = handle(c.get());
    if (c) {
      // An open that succeeds does not prove which pipe was reached, so a message is sent through
      // and read at the server end.
      set_mode(c.get(), PIPE_READMODE_MESSAGE);
      write(c.get(), "here");
      result = join(result, read(s.get(), 8));
    }
    report(f.name, result);
  }
  // A server named in the slashed form is the canonical pipe.
  unique_pipe s = server(W("//./pipe/") + base + W("-s"));
  // Tests the opposite direction, with the server's name normalised and the client's canonical.
  // The "-s" suffix keeps this pipe apart from those of the loop.
  unique_pipe c = client(canonical + W("-s"));
  report("server_forward_slashes", join(handle(s.get()), handle(c.get())));
}

void name_limits() {
  wstring prefix = W("\\\\.\\pipe\\");
  report("no_prefix", handle(server(unique_name("bare")).get()));
  report("empty", handle(server(wstring()).get()));
  wstring long_ok = prefix + wstring(200 - 30, u'a') + unique_name("len");
  // Makes the part after the prefix exactly 200 characters: cut if unique_name() gave more than
  // 30, filled up with 'a' if fewer. With the 9 characters of the prefix that is 209 in all.
  long_ok.resize(prefix.size() + 200, u'a');
  report("chars_200", handle(server(long_ok).get()));
  // 1030 letters after the 9 of the prefix, so the whole name has 1039 characters, far above the
  // 256 documented for pipe names.
  wstring too_long = prefix + wstring(1039 - prefix.size(), u'b');
  report("chars_1039", handle(server(too_long).get()));
  report("client_chars_1039", handle(client(too_long).get()));
  // A well-formed name without a server, for comparison with the failures caused by the name
  // itself.
  report("client_no_such_pipe", handle(client(unique_pipe_name("none")).get()));
  report("client_no_prefix", handle(client(unique_name("bare")).get()));
}

// ---- peers in other processes ------------------------------------------------------
// Children: the client or server end of a pipe named on the command line.

// Writes two messages and ends.
int writer_child(int argc, char** argv) {
  // argc and argv hold only the child's own arguments, so argv[0] is the pipe name and not a
  // program name. Exit code 2 means missing arguments, 10 that the pipe did not open and 11 that a
  // write failed.
  if (argc < 1) return 2;
  unique_pipe c = client(warg(argv[0]));
  if (!c) return 10;
  set_mode(c.get(), PIPE_READMODE_MESSAGE);
  DWORD n = 0;
  bool a = WriteFile(c.get(), "hello", 5, &n, nullptr), b = WriteFile(c.get(), "world!", 6, &n, nullptr);
  if (!a || !b) return 11;
  // Waits until the parent has read both messages, so the child does not end with any of them
  // still unread.
  FlushFileBuffers(c.get());
  return 0;
}

// Reads one message and ends with its length as exit code.
int reader_child(int argc, char** argv) {
  if (argc < 1) return 2;
  unique_pipe c = client(warg(argv[0]));
  // The failure codes 100 and 101 lie above the 64 bytes of the buffer, so they cannot be taken
  // for a length. A longer message would fail with ERROR_MORE_DATA and end in 101.
  if (!c) return 100;
  set_mode(c.get(), PIPE_READMODE_MESSAGE);
  char buf[64];
  DWORD n = 0;
  if (!ReadFile(c.get(), buf, sizeof buf, &n, nullptr)) return 101;
  return static_cast<int>(n);
}

// Opens the pipe, writes "part", sets the named event and stays until killed.
int hold_client_child(int argc, char** argv) {
  if (argc < 2) return 2;
  unique_pipe c = client(warg(argv[0]));
  if (!c) return 10;
  set_mode(c.get(), PIPE_READMODE_MESSAGE);
  DWORD n = 0;
  // Written before the event is set, so a parent that has seen the event finds "part" in the pipe.
  WriteFile(c.get(), "part", 4, &n, nullptr);
  unique_event ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, warg(argv[1]).c_str()));
  SetEvent(ready.get());
  // The parent normally kills the child long before this; the limit keeps a forgotten one from
  // staying for good.
  Sleep(60000);
  return 0;
}

// Creates the pipe, takes a client, writes "hi", sets the event and stays
// until killed.
int hold_server_child(int argc, char** argv) {
  if (argc < 2) return 2;
  unique_pipe s = server(warg(argv[0]));
  if (!s) return 10;
  unique_event ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, warg(argv[1]).c_str()));
  // Set once the pipe exists but before the connect. The parent opens its client only after the
  // event, so setting it after ConnectNamedPipe would leave each side waiting for the other.
  SetEvent(ready.get());
  BOOL connected = ConnectNamedPipe(s.get(), nullptr);
  // The parent may open its end before the connect is reached; ERROR_PIPE_CONNECTED reports that
  // and counts as success.
  if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) return 11;
  DWORD n = 0;
  WriteFile(s.get(), "hi", 2, &n, nullptr);
  Sleep(60000);
  return 0;
}

void peer_writes() {
  wstring name = unique_pipe_name("peerw");
  // Created before the child starts, since the child tries to open the pipe only once.
  unique_pipe s = server(name);
  test::Process peer = start_child("pipes.writer", {arg(name)});
  std::string connected = ok(ConnectNamedPipe(s.get(), nullptr));
  report("connect", connected.rfind("r=0 e=535", 0) == 0 ? "r=1" : connected);  // either order is a connection
  // "hello" is split into "hel" and "lo" by the small first read; "world!" must then arrive as a
  // message of its own.
  report("first", read(s.get(), 3));
  report("first_rest", read(s.get(), 16));
  report("second", read(s.get(), 16));
  // Waited for only after both messages are read, as the child sits in its flush until then. The
  // read that follows meets a peer that is gone.
  report("exit", num("code", peer.wait()));
  report("after_exit", read(s.get(), 16));
}

void peer_reads() {
  wstring name = unique_pipe_name("peerr");
  unique_pipe s = server(name);
  test::Process peer = start_child("pipes.reader", {arg(name)});
  BOOL connected = ConnectNamedPipe(s.get(), nullptr);
  bool good = connected || GetLastError() == ERROR_PIPE_CONNECTED;
  std::string wrote = write(s.get(), "seventeen bytes!!");
  // Returns once the child has taken the message. The child then ends with the length it read, 17
  // for this text.
  std::string flushed = ok(FlushFileBuffers(s.get()));
  report(join(num("connected", good), wrote, flushed, num("child_read", peer.wait())));
}

// What the surviving end sees of its peer process: the message it wrote, a
// read blocked across the kill, then a read and a write after it.
void probe_peer_death(HANDLE survivor, test::Process& peer) {
  // Takes the one message the peer wrote, so the next read finds the pipe empty and blocks.
  report("read", read(survivor, 16));
  std::string blocked;
  Thread reader([&] { blocked = read(survivor, 16); });
  bool early = reader.join(kBlockedMs);
  // The system closes the handles of a killed process, and that alone has to end the blocked read.
  // The join before it shows that the read was still waiting, not already finished.
  peer.kill();
  bool ended = reader.join();
  report("blocked_read", join(num("done_before", early), num("done", ended), blocked));
  report("read_after_death", read(survivor, 16));
  report("write_after_death", write(survivor, "x"));
}

void peer_client_dies() {
  wstring name = unique_pipe_name("peerdie");
  wstring ready_name = unique_name("ready");
  // Created before the child starts, because the child only opens the event by name. Manual reset
  // keeps it signalled however late the wait begins.
  unique_event ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  unique_pipe s = server(name);
  test::Process peer = start_child("pipes.hold_client", {arg(name), arg(ready_name)});
  BOOL connected = ConnectNamedPipe(s.get(), nullptr);
  bool good = connected || GetLastError() == ERROR_PIPE_CONNECTED;
  report("ready", join(num("connected", good), wait(WaitForSingleObject(ready.get(), Thread::kHangMs))));
  // The child holds the only instance, so this has to come before the kill.
  report("busy_for_others", handle(client(name).get()));
  probe_peer_death(s.get(), peer);
  // No disconnect has been made, so the instance is still bound to the dead client when it is
  // asked to listen.
  report("connect_after_death", ok(ConnectNamedPipe(s.get(), nullptr)));
}

void peer_server_dies() {
  wstring name = unique_pipe_name("peersdie");
  wstring ready_name = unique_name("ready");
  unique_event ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  test::Process peer = start_child("pipes.hold_server", {arg(name), arg(ready_name)});
  // Waits for the child to have created its pipe, as client() makes a single attempt.
  std::string readied = wait(WaitForSingleObject(ready.get(), Thread::kHangMs));
  unique_pipe c = client(name);
  set_mode(c.get(), PIPE_READMODE_MESSAGE);
  report("ready", join(readied, handle(c.get())));
  probe_peer_death(c.get(), peer);
  // The only instance belonged to the dead process, so the name should be gone with it.
  report("wait_after_death", ok(WaitNamedPipeW(name.c_str(), 50)));
}

const Case kCases[] = {
    {"message_partial_reads", message_partial_reads},
    {"message_peeks", message_peeks},
    {"byte_read_across_writes", byte_read_across_writes},
    {"message_pipe_client_byte_mode", message_pipe_client_byte_mode},
    {"message_pipe_server_byte_mode", message_pipe_server_byte_mode},
    {"zero_length_writes", zero_length_writes},
    {"modes", modes},
    {"quota_small_write_completes", quota_small_write_completes},
    {"quota_bulk_write_waits_for_reader", quota_bulk_write_waits_for_reader},
    {"quota_bulk_write_partial_read", quota_bulk_write_partial_read},
    {"quota_bulk_write_then_reader_closes", quota_bulk_write_then_reader_closes},
    {"quota_bulk_write_then_server_disconnects", quota_bulk_write_then_server_disconnects},
    {"quota_bulk_write_no_reader_then_disconnect", quota_bulk_write_no_reader_then_disconnect},
    {"quota_zero_buffers", quota_zero_buffers},
    {"connect_orders", connect_orders},
    {"wait_forms", wait_forms},
    {"instances", instances},
    {"mixed_instance_types", mixed_instance_types},
    {"last_error_after_success", last_error_after_success},
    {"zero_byte_reads", zero_byte_reads},
    {"access_masks", access_masks},
    {"bad_handles", bad_handles},
    {"bad_buffers", bad_buffers},
    {"before_any_client", before_any_client},
    {"after_server_disconnects", after_server_disconnects},
    {"after_client_closes", after_client_closes},
    {"after_server_closes", after_server_closes},
    {"flush_waits_for_reader", flush_waits_for_reader},
    {"cancel_blocked_calls", cancel_blocked_calls},
    {"security_descriptors", security_descriptors},
    {"waitable_handles", waitable_handles},
    {"name_forms", name_forms},
    {"name_limits", name_limits},
    {"peer_writes", peer_writes},
    {"peer_reads", peer_reads},
    {"peer_client_dies", peer_client_dies},
    {"peer_server_dies", peer_server_dies},
};
// These names follow the area's name and a dot in start_child, as in "pipes.writer"; a change here
// must be made there too.
const ChildMode kChildren[] = {
    {"writer", writer_child},
    {"reader", reader_child},
    {"hold_client", hold_client_child},
    {"hold_server", hold_server_child},
};
const AreaRegistration kArea{{"pipes", kCases, kChildren}};

}  // namespace
}  // namespace prn::conformance
