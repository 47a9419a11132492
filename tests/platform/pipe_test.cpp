// Named pipes as the relay and its clients use them. On Wine these pin our
// reading of Win32; natively they hold our implementation to it.
#include "handle.h"
#include "relay/protocol.h"
#include "support/support.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace prn;
using namespace prn::test;

namespace {

constexpr DWORD kMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD kBuffer = protocol::kRecordSize;  // the relay's pipe buffers

unique_pipe make_server(const wstring& name, DWORD open_mode = PIPE_ACCESS_DUPLEX, DWORD pipe_mode = kMessage,
                        DWORD instances = 1, DWORD timeout = 0) {
  return unique_pipe(
      os::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, instances, kBuffer, kBuffer, timeout, nullptr));
}

unique_pipe open_client(const wstring& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return unique_pipe(os::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

bool message_mode(HANDLE h) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  return os::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
}

// What a call gave: its result, the last error when it failed, the bytes.
struct Outcome {
  bool ok;
  DWORD error;
  std::string data;
};

Outcome read_from(HANDLE h, DWORD size) {
  std::string buf(size, '\0');
  DWORD got = 0;
  os::SetLastError(0);
  BOOL ok = os::ReadFile(h, size ? buf.data() : nullptr, size, &got, nullptr);
  buf.resize(got);
  return {ok != 0, ok ? 0 : os::GetLastError(), buf};
}

Outcome write_to(HANDLE h, const std::string& data) {
  DWORD put = 0;
  BOOL ok = os::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  return {ok != 0, ok ? 0 : os::GetLastError(), data.substr(0, put)};
}

// A failed call: FALSE (or no handle) and the error it left.
DWORD failure(BOOL ok) { return ok ? 0 : os::GetLastError(); }
DWORD failure(const unique_pipe& p) { return p ? 0 : os::GetLastError(); }

// A message-mode client of the pipe that a peer process is about to create;
// none when the peer never did.
unique_pipe client_of_peer(const wstring& name) {
  unique_pipe c;
  if (eventually([&] { return (c = open_client(name)).valid(); }) && !message_mode(c.get())) c.reset();
  return c;
}

// Every test must give back every handle it opened.
class Pipes : public ::testing::Test {
 protected:
  void SetUp() override { before_ = OpenResources::now(); }
  void TearDown() override { EXPECT_EQ(OpenResources::now(), before_); }
  wstring name_ = unique_pipe_name();

 private:
  OpenResources before_{};
};

// A server connected to a client of this process, both in message mode.
struct Pair {
  unique_pipe server, client;
  explicit Pair(const wstring& name, DWORD pipe_mode = kMessage) {
    server = make_server(name, PIPE_ACCESS_DUPLEX, pipe_mode);
    client = open_client(name);
    if (pipe_mode & PIPE_READMODE_MESSAGE) message_mode(client.get());
  }
};

}  // namespace

// ---- names --------------------------------------------------------------------------

TEST_F(Pipes, NamesNeedThePrefixAndAWindowsLength) {
  struct Case {
    const char* what;
    wstring name;
    DWORD error;  // 0: created
  } cases[] = {
      {"200 characters", W("\\\\.\\pipe\\") + wstring(200, u'a') + unique_name("n"), 0},
      {"1039 characters", W("\\\\.\\pipe\\") + wstring(1039 - 9, u'b'), ERROR_FILENAME_EXCED_RANGE},
      {"no prefix", W("relay-") + unique_name("n"), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    unique_pipe p = make_server(c.name);
    EXPECT_EQ(failure(p), c.error) << c.what;
  }
  EXPECT_FALSE(make_server(wstring()).valid());
  EXPECT_EQ(os::CreateNamedPipeW(nullptr, PIPE_ACCESS_DUPLEX, kMessage, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);

  // A client naming more than Windows allows is refused before any lookup
  // (Wine answers "not found", our layer "too long").
  unique_pipe c = open_client(W("\\\\.\\pipe\\") + wstring(1039 - 9, u'b'));
  EXPECT_FALSE(c.valid());
  EXPECT_THAT(os::GetLastError(), ::testing::AnyOf(DWORD{ERROR_FILENAME_EXCED_RANGE}, DWORD{ERROR_FILE_NOT_FOUND}));
}

TEST_F(Pipes, NamesCompareWithoutCase) {
  wstring lower = W("\\\\.\\pipe\\") + W("case-") + unique_name("x");
  wstring upper;
  for (WCHAR ch : lower) upper += (ch >= u'a' && ch <= u'z') ? static_cast<WCHAR>(ch - 32) : ch;
  unique_pipe server = make_server(lower);
  ASSERT_TRUE(server);
  EXPECT_EQ(failure(make_server(upper)), DWORD{ERROR_PIPE_BUSY}) << "same name, its only instance exists";
  unique_pipe client = open_client(upper);
  EXPECT_TRUE(client);
}

// Win32 normalises "\\.\" paths before it looks a pipe up: every spelling
// below reaches the pipe created under the plain name, and a server created
// under one of them is found under the plain name.
TEST_F(Pipes, NormalisedSpellingsReachTheSamePipe) {
  const wstring plain = W("norm-") + unique_name("n");
  const wstring spellings[] = {
      W("//./pipe/") + plain,
      W("\\\\.\\pipe/") + plain,
      W("\\\\.\\pipe\\\\") + plain,
      W("\\\\.\\\\pipe\\") + plain,
      W("\\\\.\\pipe\\") + plain + W("  "),
      W("\\\\.\\pipe\\") + plain + W(". ."),
      W("\\\\.\\pipe\\.\\") + plain,
      W("\\\\.\\pipe\\other\\..\\") + plain,
  };
  const wstring name = W("\\\\.\\pipe\\") + plain;
  for (const wstring& spelling : spellings) {
    const std::string shown = arg(spelling);
    {
      unique_pipe server = make_server(name);
      ASSERT_TRUE(server);
      EXPECT_TRUE(os::WaitNamedPipeW(spelling.c_str(), 1000)) << shown;
      unique_pipe client = open_client(spelling);
      EXPECT_TRUE(client) << shown << " error " << os::GetLastError();
    }
    unique_pipe server = make_server(spelling);
    ASSERT_TRUE(server) << shown << " error " << os::GetLastError();
    EXPECT_TRUE(open_client(name)) << shown;
  }
}

// ---- connecting, busy, waiting ------------------------------------------------------------

TEST_F(Pipes, ClientBeforeConnectGivesPipeConnected) {
  unique_pipe server = make_server(name_);
  ASSERT_TRUE(server);
  unique_pipe client = open_client(name_);  // a fresh instance takes a client at once
  ASSERT_TRUE(client);
  EXPECT_EQ(failure(os::ConnectNamedPipe(server.get(), nullptr)), DWORD{ERROR_PIPE_CONNECTED});
  ASSERT_TRUE(message_mode(client.get()));
  EXPECT_TRUE(write_to(client.get(), "ping").ok);
  EXPECT_EQ(read_from(server.get(), 16).data, "ping");
}

TEST_F(Pipes, ConnectBlocksUntilAClientOpens) {
  unique_pipe server = make_server(name_);
  ASSERT_TRUE(server);
  ASSERT_TRUE(open_client(name_));  // connect and close: the instance is used up
  ASSERT_EQ(failure(os::ConnectNamedPipe(server.get(), nullptr)), DWORD{ERROR_NO_DATA});
  ASSERT_TRUE(os::DisconnectNamedPipe(server.get()));

  std::atomic<bool> connected{false};
  std::thread listener([&] { connected = os::ConnectNamedPipe(server.get(), nullptr) != 0; });
  unique_pipe client;
  ASSERT_TRUE(eventually([&] { return (client = open_client(name_)).valid(); }));
  listener.join();
  EXPECT_TRUE(connected);
}

// The three states in which an instance refuses a client, and what waiting
// gives in each; once no instance exists the name is gone.
TEST_F(Pipes, InstanceStatesRefuseClientsUntilConnectIsCalledAgain) {
  unique_pipe server = make_server(name_);
  ASSERT_TRUE(server);
  unique_pipe first = open_client(name_);
  ASSERT_TRUE(first);

  auto busy = [&](const char* state) {
    EXPECT_EQ(failure(open_client(name_)), DWORD{ERROR_PIPE_BUSY}) << state;
    EXPECT_EQ(failure(os::WaitNamedPipeW(name_.c_str(), 50)), DWORD{ERROR_SEM_TIMEOUT}) << state;
  };
  busy("client connected");
  first.reset();
  busy("client closed, not disconnected");
  EXPECT_EQ(failure(os::ConnectNamedPipe(server.get(), nullptr)), DWORD{ERROR_NO_DATA});
  ASSERT_TRUE(os::DisconnectNamedPipe(server.get()));
  busy("disconnected, no ConnectNamedPipe yet");

  std::thread listener([&] { os::ConnectNamedPipe(server.get(), nullptr); });
  EXPECT_TRUE(os::WaitNamedPipeW(name_.c_str(), 20000));
  unique_pipe second;
  EXPECT_TRUE(eventually([&] { return (second = open_client(name_)).valid(); }));
  listener.join();

  second.reset();
  server.reset();
  EXPECT_EQ(failure(os::WaitNamedPipeW(name_.c_str(), 50)), DWORD{ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(failure(open_client(name_)), DWORD{ERROR_FILE_NOT_FOUND});
}

TEST_F(Pipes, WaitEndsWhenAnInstanceListensOrTheNameGoes) {
  unique_pipe server = make_server(name_, PIPE_ACCESS_DUPLEX, kMessage, 1, 300);
  ASSERT_TRUE(server);
  unique_pipe client = open_client(name_);
  ASSERT_TRUE(client);
  // The pipe's own default time-out applies.
  EXPECT_EQ(failure(os::WaitNamedPipeW(name_.c_str(), NMPWAIT_USE_DEFAULT_WAIT)), DWORD{ERROR_SEM_TIMEOUT});

  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = static_cast<int>(failure(os::WaitNamedPipeW(name_.c_str(), NMPWAIT_WAIT_FOREVER))); });
  client.reset();
  ASSERT_TRUE(os::DisconnectNamedPipe(server.get()));
  std::thread listener([&] { os::ConnectNamedPipe(server.get(), nullptr); });
  waiter.join();
  EXPECT_EQ(waited, 0);
  client = open_client(name_);  // lets the listener return
  if (!client) {
    ASSERT_TRUE(eventually([&] { return (client = open_client(name_)).valid(); }));
  }
  listener.join();

  // A wait that the last instance's closing ends.
  client.reset();
  ASSERT_TRUE(os::DisconnectNamedPipe(server.get()));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.reset();
  });
  // Windows gives no one code for this (Wine: 676, our layer: not found).
  EXPECT_FALSE(os::WaitNamedPipeW(name_.c_str(), 2000));
  closer.join();
}

// Waiters told to go that never connect must not keep the others parked
// while the instance still listens.
TEST_F(Pipes, EveryWaiterReturnsWhileAnInstanceListensThoughNoneConnects) {
  unique_pipe server = make_server(name_);
  ASSERT_TRUE(server);
  unique_pipe client = open_client(name_);
  ASSERT_TRUE(client);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] { returned += os::WaitNamedPipeW(name_.c_str(), 20000) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them park (passes either way)
  client.reset();
  ASSERT_TRUE(os::DisconnectNamedPipe(server.get()));
  std::thread listener([&] { os::ConnectNamedPipe(server.get(), nullptr); });
  for (auto& w : waiters) w.join();
  EXPECT_EQ(returned, 3);
  ASSERT_TRUE(eventually([&] { return (client = open_client(name_)).valid(); }));  // lets the listener return
  listener.join();
}

TEST_F(Pipes, MaxInstancesAndTheirModes) {
  unique_pipe a = make_server(name_, PIPE_ACCESS_DUPLEX, kMessage, 2);
  unique_pipe b = make_server(name_, PIPE_ACCESS_DUPLEX, kMessage, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(failure(make_server(name_, PIPE_ACCESS_DUPLEX, kMessage, 2)), DWORD{ERROR_PIPE_BUSY});
  b.reset();
  EXPECT_EQ(failure(make_server(name_, PIPE_ACCESS_INBOUND, kMessage, 2)), DWORD{ERROR_ACCESS_DENIED});

  // Two instances serve two clients at once; each talks to its own.
  b = make_server(name_, PIPE_ACCESS_DUPLEX, kMessage, 2);
  unique_pipe c1 = open_client(name_), c2 = open_client(name_);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(failure(open_client(name_)), DWORD{ERROR_PIPE_BUSY});
  ASSERT_TRUE(message_mode(c1.get()) && message_mode(c2.get()));
  write_to(c1.get(), "one");
  write_to(c2.get(), "two");
  std::string got = read_from(a.get(), 8).data + read_from(b.get(), 8).data;
  EXPECT_TRUE(got == "onetwo" || got == "twoone") << got;

  unique_pipe unlimited = make_server(unique_pipe_name(), PIPE_ACCESS_DUPLEX, kMessage, PIPE_UNLIMITED_INSTANCES);
  EXPECT_TRUE(unlimited);
}

// ---- messages --------------------------------------------------------------------------------

TEST_F(Pipes, ShortReadsGiveMoreDataAndKeepMessageBoundaries) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  for (const char* m : {"abcdef", "gh", ""}) ASSERT_TRUE(write_to(p.server.get(), m).ok);

  char peek[8] = {};
  DWORD got = 0, available = 0, left = 0;
  ASSERT_TRUE(os::PeekNamedPipe(p.client.get(), peek, 4, &got, &available, &left));
  EXPECT_EQ(std::string(peek, got), "abcd");
  EXPECT_EQ(available, 8u);
  EXPECT_EQ(left, 2u);

  EXPECT_EQ(failure(os::ReadFile(p.client.get(), nullptr, 0, &got, nullptr)), DWORD{ERROR_MORE_DATA});
  struct Step {
    DWORD size;
    bool ok;
    DWORD error;
    const char* data;
  } steps[] = {
      {4, false, ERROR_MORE_DATA, "abcd"},  // the first bytes of the message
      {4, true, 0, "ef"},                   // its rest, not the next message
      {4, true, 0, "gh"},
      {4, true, 0, ""},                     // a zero-length message is a message
  };
  for (const Step& s : steps) {
    Outcome o = read_from(p.client.get(), s.size);
    EXPECT_EQ(o.ok, s.ok) << s.data;
    EXPECT_EQ(o.error, s.error) << s.data;
    EXPECT_EQ(o.data, s.data);
  }
  ASSERT_TRUE(os::PeekNamedPipe(p.client.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
}

TEST_F(Pipes, ClientReadsBytesUntilItAsksForMessages) {
  unique_pipe server = make_server(name_);
  unique_pipe client = open_client(name_);
  ASSERT_TRUE(server && client);
  write_to(server.get(), "abcdef");
  Outcome first = read_from(client.get(), 4);
  EXPECT_TRUE(first.ok) << "no ERROR_MORE_DATA in byte read mode";
  EXPECT_EQ(first.data, "abcd");
  EXPECT_EQ(read_from(client.get(), 4).data, "ef");

  // A client opened for writing only may still switch to message mode (the
  // stop request does that), but cannot read.
  wstring other = unique_pipe_name();
  unique_pipe server2 = make_server(other);
  unique_pipe writer = open_client(other, GENERIC_WRITE);
  ASSERT_TRUE(server2 && writer);
  EXPECT_TRUE(message_mode(writer.get()));
  EXPECT_EQ(read_from(writer.get(), 4).error, DWORD{ERROR_ACCESS_DENIED});
}

// Byte reads take what is queued across write boundaries, past empty
// messages: on a byte pipe, on a message pipe's client before it asks for
// messages, and on a server reading bytes. A peek shows a message pipe in
// messages whatever the read mode, as Windows documents.
TEST_F(Pipes, ByteReadsRunAcrossWriteBoundaries) {
  struct Case {
    const char* what;
    DWORD pipe_mode;
    bool server_writes;
  } cases[] = {
      {"byte pipe", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, true},
      {"message pipe, client in byte read mode", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, true},
      {"message pipe, server in byte read mode", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE, false},
  };
  for (const Case& c : cases) {
    wstring name = unique_pipe_name();
    unique_pipe server = make_server(name, PIPE_ACCESS_DUPLEX, c.pipe_mode);
    unique_pipe client = open_client(name);  // byte read mode, as CreateFileW leaves it
    ASSERT_TRUE(server && client) << c.what;
    HANDLE writer = c.server_writes ? server.get() : client.get();
    HANDLE reader = c.server_writes ? client.get() : server.get();
    for (const char* m : {"", "ab", "", "cd"}) ASSERT_TRUE(write_to(writer, m).ok) << c.what;

    const bool messages = c.pipe_mode & PIPE_TYPE_MESSAGE;
    char peek[10] = {};
    DWORD got = 0, available = 0;
    ASSERT_TRUE(os::PeekNamedPipe(reader, peek, sizeof peek, &got, &available, nullptr)) << c.what;
    EXPECT_EQ(std::string(peek, got), messages ? "" : "abcd") << c.what;
    EXPECT_EQ(available, 4u) << c.what;
    Outcome o = read_from(reader, 10);
    EXPECT_TRUE(o.ok) << c.what;
    EXPECT_EQ(o.data, "abcd") << c.what;

    ASSERT_TRUE(write_to(writer, "ef").ok);
    ASSERT_TRUE(write_to(writer, "gh").ok);
    ASSERT_TRUE(os::PeekNamedPipe(reader, peek, sizeof peek, &got, &available, nullptr)) << c.what;
    EXPECT_EQ(std::string(peek, got), messages ? "ef" : "efgh") << c.what;
    EXPECT_EQ(read_from(reader, 3).data, "efg") << c.what;
    EXPECT_EQ(read_from(reader, 3).data, "h") << c.what;
    if (messages) {  // an empty message alone is what a byte read finds
      ASSERT_TRUE(write_to(writer, "").ok);
      o = read_from(reader, 10);
      EXPECT_TRUE(o.ok && o.data.empty()) << c.what;
    }
  }
}

TEST_F(Pipes, ModesAndAccessAreChecked) {
  struct Case {
    const char* what;
    DWORD open_mode, pipe_mode;
    DWORD error;
  } cases[] = {
      {"no access", 0, kMessage, ERROR_INVALID_PARAMETER},
      {"message reads on a byte pipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE,
       ERROR_INVALID_PARAMETER},
      {"byte pipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(make_server(unique_pipe_name(), c.open_mode, c.pipe_mode)), c.error) << c.what;

  unique_pipe bytes = make_server(name_, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
  unique_pipe bclient = open_client(name_);
  ASSERT_TRUE(bytes && bclient);
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_EQ(failure(os::SetNamedPipeHandleState(bclient.get(), &mode, nullptr, nullptr)), DWORD{ERROR_INVALID_PARAMETER});
  mode = 0x10;
  EXPECT_EQ(failure(os::SetNamedPipeHandleState(bclient.get(), &mode, nullptr, nullptr)), DWORD{ERROR_INVALID_PARAMETER});

  // Inbound: the server only reads, the client only writes.
  wstring in = unique_pipe_name();
  unique_pipe inbound = make_server(in, PIPE_ACCESS_INBOUND);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(failure(open_client(in, GENERIC_READ)), DWORD{ERROR_ACCESS_DENIED});
  unique_pipe writer = open_client(in, GENERIC_WRITE);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(message_mode(writer.get())) << "GENERIC_WRITE suffices for the read mode";
  EXPECT_EQ(write_to(inbound.get(), "x").error, DWORD{ERROR_ACCESS_DENIED});
  EXPECT_EQ(read_from(writer.get(), 4).error, DWORD{ERROR_ACCESS_DENIED});
  EXPECT_TRUE(write_to(writer.get(), "up").ok);
  EXPECT_EQ(read_from(inbound.get(), 4).data, "up");

  // A client opened for reading only cannot write.
  wstring duplex = unique_pipe_name();
  unique_pipe server = make_server(duplex);
  unique_pipe reader = open_client(duplex, GENERIC_READ);
  ASSERT_TRUE(server && reader);
  EXPECT_EQ(write_to(reader.get(), "x").error, DWORD{ERROR_ACCESS_DENIED});
}

// ---- ends of a connection ------------------------------------------------------------------------

// What each call gives at either end in each state a connection can be
// left in, call after call in the order shown (a read drains what it takes):
// the table at the top of the POSIX pipe-ends file, row by row.
enum class Call { read, write, flush, peek, connect, disconnect };
enum class End { server, client };
struct Expect {
  End end;
  Call call;
  DWORD error;              // 0: the call succeeds
  const char* data = "";    // read: the bytes; peek: as many bytes available
};
struct EndState {
  const char* state;
  bool with_client;
  void (*reach)(unique_pipe& server, unique_pipe& client);
  std::vector<Expect> expect;
};

// Runs one call; its error (0 on success) and what it read or saw queued.
DWORD call_on(HANDLE h, Call call, std::string* data) {
  DWORD available = 0;
  switch (call) {
    case Call::read: {
      Outcome o = read_from(h, 16);
      *data = o.data;
      return o.error;
    }
    case Call::write: return write_to(h, "x").error;
    case Call::flush: return failure(os::FlushFileBuffers(h));
    case Call::peek: {
      DWORD e = failure(os::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr));
      *data = std::string(available, '.');
      return e;
    }
    case Call::connect: return failure(os::ConnectNamedPipe(h, nullptr));
    case Call::disconnect: return failure(os::DisconnectNamedPipe(h));
  }
  return ~0u;
}

TEST_F(Pipes, EachEndStateGivesEachCallItsAnswer) {
  using enum Call;
  const EndState states[] = {
      {"listening, before any client", false, [](unique_pipe&, unique_pipe&) {},
       {{End::server, read, ERROR_PIPE_LISTENING},
        {End::server, write, ERROR_PIPE_LISTENING},
        {End::server, disconnect, ERROR_PIPE_LISTENING},
        {End::server, flush, 0},
        {End::server, peek, ERROR_BAD_PIPE}}},
      // A disconnection drops what the client did not read.
      {"disconnected by the server", true,
       [](unique_pipe& server, unique_pipe&) {
         write_to(server.get(), "discarded");
         os::DisconnectNamedPipe(server.get());
       },
       {{End::client, read, ERROR_PIPE_NOT_CONNECTED},
        {End::client, write, ERROR_PIPE_NOT_CONNECTED},
        {End::client, flush, ERROR_PIPE_NOT_CONNECTED},
        {End::client, peek, ERROR_PIPE_NOT_CONNECTED},
        {End::server, read, ERROR_PIPE_NOT_CONNECTED},
        {End::server, write, ERROR_PIPE_NOT_CONNECTED},
        {End::server, disconnect, ERROR_PIPE_NOT_CONNECTED},
        {End::server, flush, 0}}},
      // What was queued is still read.
      {"client closed", true,
       [](unique_pipe&, unique_pipe& client) {
         write_to(client.get(), "last");
         client.reset();
       },
       {{End::server, peek, 0, "...."},
        {End::server, read, 0, "last"},
        {End::server, read, ERROR_BROKEN_PIPE},
        {End::server, write, ERROR_NO_DATA},
        {End::server, peek, ERROR_BROKEN_PIPE},
        {End::server, connect, ERROR_NO_DATA},
        {End::server, disconnect, 0}}},
      {"server closed", true,
       [](unique_pipe& server, unique_pipe&) {
         write_to(server.get(), "bye");
         server.reset();
       },
       {{End::client, read, 0, "bye"},
        {End::client, read, ERROR_BROKEN_PIPE},
        {End::client, write, ERROR_NO_DATA},
        {End::client, peek, ERROR_BROKEN_PIPE}}},
  };
  for (const EndState& s : states) {
    SCOPED_TRACE(s.state);
    wstring name = unique_pipe_name();
    unique_pipe server = make_server(name), client;
    ASSERT_TRUE(server);
    if (s.with_client) {
      client = open_client(name);
      ASSERT_TRUE(client && message_mode(client.get()));
    }
    s.reach(server, client);
    int step = 0;
    for (const Expect& e : s.expect) {
      HANDLE h = (e.end == End::server ? server : client).get();
      std::string data;
      EXPECT_EQ(call_on(h, e.call, &data), e.error) << "step " << step;
      if (!e.error) {
        EXPECT_EQ(data, e.data) << "step " << step;
      }
      step++;
    }
  }
}

// An instance that serves a new client leaves the old one, whose handle is
// still open, disconnected; and what the two do stays apart. Then the old
// client closes, and the next ones are served as well.
TEST_F(Pipes, AnOldClientStaysDisconnectedWhileItsInstanceServesTheNext) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  ASSERT_TRUE(os::DisconnectNamedPipe(p.server.get()));
  for (int round = 0; round < 3; round++) {
    std::thread listener([&] { os::ConnectNamedPipe(p.server.get(), nullptr); });
    unique_pipe next;
    ASSERT_TRUE(eventually([&] { return (next = open_client(name_)).valid(); }));
    listener.join();
    ASSERT_TRUE(message_mode(next.get()));
    EXPECT_EQ(read_from(p.client.get(), 8).error, DWORD{ERROR_PIPE_NOT_CONNECTED}) << round;
    EXPECT_EQ(write_to(p.client.get(), "old").error, DWORD{ERROR_PIPE_NOT_CONNECTED}) << round;
    ASSERT_TRUE(write_to(next.get(), "new").ok);
    EXPECT_EQ(read_from(p.server.get(), 8).data, "new") << round;
    ASSERT_TRUE(write_to(p.server.get(), "back").ok);
    EXPECT_EQ(read_from(next.get(), 8).data, "back") << round;
    if (round == 1) p.client = std::move(next);  // the old one goes; this one stays behind
    ASSERT_TRUE(os::DisconnectNamedPipe(p.server.get()));
  }
}

TEST_F(Pipes, FlushReturnsOnceTheClientHasRead) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  std::string reply(kBuffer, 'r');
  ASSERT_TRUE(write_to(p.server.get(), reply).ok);
  std::atomic<bool> flushed{false};
  std::thread flusher([&] { flushed = os::FlushFileBuffers(p.server.get()) != 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(flushed) << "returned before the client read";
  EXPECT_EQ(read_from(p.client.get(), kBuffer).data, reply);
  flusher.join();
  EXPECT_TRUE(flushed);

  // A client that closes without reading leaves the flush failed, not done.
  ASSERT_TRUE(write_to(p.server.get(), reply).ok);
  std::atomic<DWORD> flush_error{0};
  std::thread flusher2([&] { flush_error = failure(os::FlushFileBuffers(p.server.get())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.client.reset();
  flusher2.join();
  EXPECT_EQ(flush_error, DWORD{ERROR_BROKEN_PIPE});
}

// A write larger than the reader's buffer completes only as the reader takes
// it; until then the bytes are not delivered, and a writer whose peer ends
// the connection meanwhile fails.
TEST_F(Pipes, WritesBeyondTheBufferWaitForTheReader) {
  const std::string big(1u << 20, 'q');
  {
    Pair p(name_);
    ASSERT_TRUE(p.server && p.client);
    std::atomic<bool> done{false};
    Outcome w{};
    std::thread writer([&] {
      w = write_to(p.server.get(), big);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "a 1 MiB write completed with nobody reading";
    std::string in;
    while (in.size() < big.size()) {
      Outcome r = read_from(p.client.get(), 64u << 10);
      in += r.data;
      if (r.ok || r.error != ERROR_MORE_DATA) break;
    }
    writer.join();
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(in.size(), big.size());
  }

  // A write left pending by a closing peer breaks (a new one would find "no
  // data", as AfterTheServerCloses shows). The server's own writer, still
  // in the middle of a write bigger than any socket holds, does not keep its
  // disconnection from the client.
  struct Case {
    const char* what;
    bool client_writes;
    enum { disconnect, close_server, close_client } end;
    DWORD error;
  } cases[] = {
      {"server disconnects", true, Case::disconnect, ERROR_PIPE_NOT_CONNECTED},
      {"server closes", true, Case::close_server, ERROR_BROKEN_PIPE},
      {"client closes", false, Case::close_client, ERROR_BROKEN_PIPE},
      {"server disconnects while it writes", false, Case::disconnect, ERROR_PIPE_NOT_CONNECTED},
  };
  const std::string huge(16u << 20, 'h');
  for (const Case& c : cases) {
    wstring name = unique_pipe_name();
    Pair p(name);
    ASSERT_TRUE(p.server && p.client);
    Outcome w{};
    HANDLE writer = c.client_writes ? p.client.get() : p.server.get();
    HANDLE reader = c.client_writes ? p.server.get() : p.client.get();
    std::thread t([&] { w = write_to(writer, c.client_writes ? big : huge); });
    // The write must have begun: ending the connection before it would make
    // it a new write into a closed pipe, which fails with "no data" instead.
    EXPECT_TRUE(eventually([&] {
      DWORD available = 0;
      return os::PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0;
    })) << c.what << ": the write never began";
    switch (c.end) {
      case Case::disconnect: ASSERT_TRUE(os::DisconnectNamedPipe(p.server.get())); break;
      case Case::close_server: p.server.reset(); break;
      case Case::close_client: p.client.reset(); break;
    }
    t.join();
    EXPECT_FALSE(w.ok) << c.what;
    EXPECT_EQ(w.error, c.error) << c.what;
    if (c.end == Case::disconnect) {
      EXPECT_EQ(read_from(p.client.get(), 16).error, DWORD{ERROR_PIPE_NOT_CONNECTED}) << c.what;
    }
  }
}

// ---- big transfers -------------------------------------------------------------------------------

TEST_F(Pipes, BulkMessageStreamsInMiBReads) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  constexpr size_t kBulk = 192u << 20, kPiece = 1u << 20;
  std::vector<uint8_t> data(kBulk);
  for (size_t i = 0; i < kBulk; i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 20));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    DWORD put = 0;
    wrote = os::WriteFile(p.client.get(), data.data(), static_cast<DWORD>(kBulk), &put, nullptr) && put == kBulk;
  });
  std::vector<uint8_t> in(kPiece);
  size_t at = 0, mismatches = 0, more_data = 0;
  auto start = std::chrono::steady_clock::now();
  while (at < kBulk) {
    DWORD got = 0;
    BOOL ok = os::ReadFile(p.server.get(), in.data(), kPiece, &got, nullptr);
    if (!ok && os::GetLastError() != ERROR_MORE_DATA) break;
    if (!ok) more_data++;
    if (std::memcmp(in.data(), data.data() + at, got) != 0) mismatches++;
    at += got;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(at, kBulk);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(more_data, kBulk / kPiece - 1) << "every piece but the last is a partial read";
  RecordProperty("MiB_per_s", static_cast<int>(kBulk / (1 << 20) / seconds));
  std::printf("bulk: %zu MiB in %.3f s (%.0f MiB/s)\n", kBulk >> 20, seconds, (kBulk >> 20) / seconds);
}

// MAXIMUM_ALLOWED grants a client full rights, even a write on a pipe that
// only goes out to it (accepted; the server cannot read it).
TEST_F(Pipes, MaximumAllowedOpensAClientWithFullRights) {
  for (DWORD open_mode : {DWORD{PIPE_ACCESS_DUPLEX}, DWORD{PIPE_ACCESS_OUTBOUND}}) {
    wstring name = unique_pipe_name();
    unique_pipe server = make_server(name, open_mode);
    unique_pipe client = open_client(name, MAXIMUM_ALLOWED);
    ASSERT_TRUE(server && client) << open_mode << " error " << os::GetLastError();
    EXPECT_TRUE(write_to(client.get(), "up").ok) << open_mode;
    if (open_mode == PIPE_ACCESS_DUPLEX) {
      EXPECT_EQ(read_from(server.get(), 8).data, "up");
    }
    EXPECT_TRUE(write_to(server.get(), "down").ok) << open_mode;
    EXPECT_EQ(read_from(client.get(), 8).data, "down") << open_mode;
  }
}

TEST_F(Pipes, PipeHandlesAreSignaled) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  EXPECT_EQ(os::WaitForSingleObject(p.server.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(p.client.get(), 0), WAIT_OBJECT_0);
  unique_pipe listening = make_server(unique_pipe_name());
  ASSERT_TRUE(listening);
  EXPECT_EQ(os::WaitForSingleObject(listening.get(), 0), WAIT_OBJECT_0);
}

// ---- bad input and handles ---------------------------------------------------------------------------

TEST_F(Pipes, BadHandlesFailWithInvalidHandle) {
  unique_event event(os::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Nothing may be opened after this one closes: Wine hands out a closed
  // handle's value again at once.
  unique_pipe closed = make_server(unique_pipe_name());
  HANDLE stale = closed.get();
  closed.reset();
  std::vector<std::pair<const char*, HANDLE>> handles = {
      {"null", nullptr}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}, {"closed", stale}};
  if (event) handles.push_back({"event", event.get()});  // a handle of the wrong kind

  char buf[8];
  DWORD n = 0;
  for (auto [what, h] : handles) {
    auto expect_invalid = [&](const char* call, auto&& fn) {
      os::SetLastError(0);
      EXPECT_FALSE(fn()) << call << " on " << what;
      EXPECT_EQ(os::GetLastError(), DWORD{ERROR_INVALID_HANDLE}) << call << " on " << what;
    };
    expect_invalid("ReadFile", [&] { return os::ReadFile(h, buf, sizeof buf, &n, nullptr); });
    expect_invalid("WriteFile", [&] { return os::WriteFile(h, buf, 1, &n, nullptr); });
    expect_invalid("ConnectNamedPipe", [&] { return os::ConnectNamedPipe(h, nullptr); });
    expect_invalid("DisconnectNamedPipe", [&] { return os::DisconnectNamedPipe(h); });
    expect_invalid("FlushFileBuffers", [&] { return os::FlushFileBuffers(h); });
    expect_invalid("PeekNamedPipe", [&] { return os::PeekNamedPipe(h, nullptr, 0, nullptr, &n, nullptr); });
  }
  EXPECT_FALSE(os::CloseHandle(stale));
  EXPECT_EQ(os::GetLastError(), DWORD{ERROR_INVALID_HANDLE});

  // The server calls on a client end.
  Pair p(name_);
  ASSERT_TRUE(p.client);
  EXPECT_EQ(failure(os::ConnectNamedPipe(p.client.get(), nullptr)), DWORD{ERROR_INVALID_FUNCTION});
  EXPECT_EQ(failure(os::DisconnectNamedPipe(p.client.get())), DWORD{ERROR_NOT_SUPPORTED});
  // A missing buffer with bytes to move.
  EXPECT_EQ(failure(os::WriteFile(p.client.get(), nullptr, 4, &n, nullptr)), DWORD{ERROR_INVALID_USER_BUFFER});
  ASSERT_TRUE(write_to(p.server.get(), "abcd").ok);  // a read with nothing queued would wait on Windows
  EXPECT_EQ(failure(os::ReadFile(p.client.get(), nullptr, 4, &n, nullptr)), DWORD{ERROR_NOACCESS});
  EXPECT_FALSE(os::WaitNamedPipeW(nullptr, 10));
  EXPECT_EQ(failure(open_client(wstring())), DWORD{ERROR_PATH_NOT_FOUND});
  EXPECT_EQ(failure(open_client(W("no-such-file-") + unique_name("f"))), DWORD{ERROR_FILE_NOT_FOUND});
}

TEST_F(Pipes, ClosingAnEndWakesCallsBlockedOnIt) {
  // A listener blocked in ConnectNamedPipe.
  HANDLE server = os::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, kBuffer, kBuffer, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(open_client(name_));
  os::ConnectNamedPipe(server, nullptr);
  ASSERT_TRUE(os::DisconnectNamedPipe(server));
  std::atomic<int> connected{-1};
  std::thread listener([&] { connected = os::ConnectNamedPipe(server, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(os::CloseHandle(server));
  listener.join();
  EXPECT_EQ(connected, FALSE);

  // A client blocked in ReadFile; the server sees the client gone.
  unique_pipe s2 = make_server(name_);
  HANDLE client = os::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  std::atomic<DWORD> read_error{0};
  std::thread reader([&] { read_error = read_from(client, 8).error; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(os::CloseHandle(client));
  reader.join();
  // Broken pipe when the read had begun; a read that came too late finds the
  // handle gone.
  EXPECT_THAT(read_error.load(), ::testing::AnyOf(DWORD{ERROR_BROKEN_PIPE}, DWORD{ERROR_INVALID_HANDLE}));
  EXPECT_EQ(read_from(s2.get(), 8).error, DWORD{ERROR_BROKEN_PIPE});
  s2.reset();

  // A server blocked writing more than the pipe holds, and one blocked in
  // FlushFileBuffers: closing both ends lets each call return.
  for (bool flush : {false, true}) {
    HANDLE server3 =
        os::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, kBuffer, kBuffer, 0, nullptr);
    unique_pipe peer = open_client(name_);
    ASSERT_TRUE(peer);
    std::vector<char> big(flush ? 1024 : 64u << 20, 'w');
    if (flush) {
      ASSERT_TRUE(write_to(server3, std::string(big.begin(), big.end())).ok);
    }
    std::atomic<int> result{-1};
    std::thread blocked([&] {
      DWORD n = 0;
      result = flush ? os::FlushFileBuffers(server3)
                     : os::WriteFile(server3, big.data(), static_cast<DWORD>(big.size()), &n, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(os::CloseHandle(server3));
    peer.reset();
    blocked.join();
    if (!flush) {
      EXPECT_EQ(result, FALSE) << "the write cannot have completed";
    }
  }
}

// ---- across processes ----------------------------------------------------------------------------------

// Exit codes: 0 when everything went as expected, else the failing step.
// argv: the pipe, and a control pipe on which the peer says when it has met
// "busy" (so no test depends on how fast a process starts).
PRN_PEER(pipe_busy_client) {
  wstring name = warg(argv[0]), control = warg(argv[1]);
  if (os::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
    return 1;
  if (os::GetLastError() != ERROR_PIPE_BUSY) return 2;
  if (os::WaitNamedPipeW(name.c_str(), 100) || os::GetLastError() != ERROR_SEM_TIMEOUT) return 3;
  {
    unique_pipe ctl(os::CreateFileW(control.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!ctl || !message_mode(ctl.get()) || !write_to(ctl.get(), "busy seen").ok) return 4;
  }
  // Now wait for real: the test frees the instance.
  unique_pipe c;
  for (int i = 0; i < 200 && !c; i++) {
    if (!os::WaitNamedPipeW(name.c_str(), 30000)) return 5;
    c.reset(os::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  if (!c) return 6;
  if (!message_mode(c.get())) return 7;
  if (!write_to(c.get(), "served").ok) return 8;
  return 0;
}

TEST_F(Pipes, PeerClientMeetsBusyWaitsAndIsServed) {
  Pair p(name_);
  ASSERT_TRUE(p.server && p.client);
  wstring control = unique_pipe_name("ctl");
  unique_pipe ctl = make_server(control);
  ASSERT_TRUE(ctl);
  Process peer = Process::start_peer("pipe_busy_client", {arg(name_), arg(control)});
  ASSERT_TRUE(peer.valid());
  BOOL ok = os::ConnectNamedPipe(ctl.get(), nullptr);
  ASSERT_TRUE(ok || os::GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_EQ(read_from(ctl.get(), 16).data, "busy seen");
  p.client.reset();
  ASSERT_TRUE(os::DisconnectNamedPipe(p.server.get()));
  ok = os::ConnectNamedPipe(p.server.get(), nullptr);
  EXPECT_TRUE(ok || os::GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(read_from(p.server.get(), 16).data, "served");
  EXPECT_EQ(peer.wait(), 0);
}

PRN_PEER(pipe_partial_reader) {
  wstring name = warg(argv[0]);
  unique_pipe c(os::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!c) return 1;
  if (!message_mode(c.get())) return 2;
  Outcome a = read_from(c.get(), 5);
  if (a.ok || a.error != ERROR_MORE_DATA || a.data != "hello") return 3;
  Outcome b = read_from(c.get(), 64);
  if (!b.ok || b.data != " across") return 4;
  if (!write_to(c.get(), "got it").ok) return 5;
  Outcome end = read_from(c.get(), 64);  // blocks until the server disconnects
  if (end.ok || end.error != ERROR_PIPE_NOT_CONNECTED) return 6;
  return 0;
}

TEST_F(Pipes, PeerClientReadsPartsAndSeesTheDisconnection) {
  unique_pipe server = make_server(name_);
  ASSERT_TRUE(server);
  Process peer = Process::start_peer("pipe_partial_reader", {arg(name_)});
  ASSERT_TRUE(peer.valid());
  BOOL ok = os::ConnectNamedPipe(server.get(), nullptr);
  ASSERT_TRUE(ok || os::GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(write_to(server.get(), "hello across").ok);
  EXPECT_TRUE(os::FlushFileBuffers(server.get()));
  EXPECT_EQ(read_from(server.get(), 64).data, "got it");
  EXPECT_TRUE(os::DisconnectNamedPipe(server.get()));
  EXPECT_EQ(peer.wait(), 0);
}

PRN_PEER(pipe_echo_server) {
  wstring name = warg(argv[0]);
  unique_pipe s(os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, kBuffer, kBuffer, 0, nullptr));
  if (!s) return 1;
  if (!os::ConnectNamedPipe(s.get(), nullptr) && os::GetLastError() != ERROR_PIPE_CONNECTED) return 2;
  Outcome in = read_from(s.get(), kBuffer);
  if (!in.ok) return 3;
  if (!write_to(s.get(), "echo:" + in.data).ok) return 4;
  if (!os::FlushFileBuffers(s.get())) return 5;
  if (!os::DisconnectNamedPipe(s.get())) return 6;
  return 0;  // closing the instance ends the name
}

TEST_F(Pipes, PeerServerAnswersAndItsNameEndsWithIt) {
  Process peer = Process::start_peer("pipe_echo_server", {arg(name_)});
  ASSERT_TRUE(peer.valid());
  unique_pipe client = client_of_peer(name_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(write_to(client.get(), "ping").ok);
  EXPECT_EQ(read_from(client.get(), 64).data, "echo:ping");
  EXPECT_EQ(peer.wait(), 0);
  client.reset();
  EXPECT_EQ(failure(os::WaitNamedPipeW(name_.c_str(), 50)), DWORD{ERROR_FILE_NOT_FOUND});
}

PRN_PEER(pipe_server_that_stays) {
  wstring name = warg(argv[0]);
  unique_pipe s(os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, kBuffer, kBuffer, 0, nullptr));
  if (!s) return 1;
  if (!os::ConnectNamedPipe(s.get(), nullptr) && os::GetLastError() != ERROR_PIPE_CONNECTED) return 2;
  if (!write_to(s.get(), "ready").ok) return 3;
  os::Sleep(60000);  // until the test kills it
  return 4;
}

// A server process that dies closes its end: the client hears what it would
// after the server's CloseHandle.
TEST_F(Pipes, AServerWhoseProcessDiesLeavesABrokenPipe) {
  Process peer = Process::start_peer("pipe_server_that_stays", {arg(name_)});
  ASSERT_TRUE(peer.valid());
  unique_pipe client = client_of_peer(name_);
  ASSERT_TRUE(client);
  ASSERT_EQ(read_from(client.get(), 16).data, "ready");
  peer.kill();
  peer.wait();
  EXPECT_EQ(write_to(client.get(), "x").error, DWORD{ERROR_NO_DATA});
  EXPECT_EQ(read_from(client.get(), 16).error, DWORD{ERROR_BROKEN_PIPE});
}
