// Where the POSIX layer keeps its pipes, what it leaves behind there, and how
// a name's shared state meets other processes and files: a client that dies
// half-way in, an owner that dies while others still look at its name, and
// files planted where the state should be.
#include "handle.h"
#include "pipe_name.h"
#include "pipe_name_state.h"
#include "shared.h"
#include "spoil.h"
#include "support/support.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace prn;
using namespace prn::test;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

unique_pipe make_server(const wstring& name) {
  return unique_pipe(os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, 512, 512, 0, nullptr));
}
unique_pipe open_client(const wstring& name) {
  return unique_pipe(
      os::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// Sets environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The test's own runtime directory and the scratch directory around it.
std::string runtime() { return std::getenv("PRNRELAY_RUNTIME_DIR"); }
std::string scratch() { return fs::path(runtime()).parent_path().string(); }

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) n++;
  return n;
}

// One full conversation on a fresh name: create, connect, talk, disconnect,
// wait, close.
bool round_trip() {
  wstring name = unique_pipe_name("rt");
  unique_pipe server = make_server(name);
  unique_pipe client = open_client(name);
  if (!server || !client) return false;
  DWORD mode = PIPE_READMODE_MESSAGE, n = 0;
  char buf[8];
  bool ok = os::SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr) &&
            os::WriteFile(client.get(), "hi", 2, &n, nullptr) && os::ReadFile(server.get(), buf, 8, &n, nullptr) &&
            os::DisconnectNamedPipe(server.get()) && !os::WaitNamedPipeW(name.c_str(), 1);
  return ok;
}

DWORD failure_of_create() {
  unique_pipe p = make_server(unique_pipe_name("c"));
  return p ? 0 : os::GetLastError();
}

size_t open_descriptors() { return entries("/proc/self/fd"); }

DWORD failure(const unique_pipe& p) { return p ? 0 : os::GetLastError(); }
DWORD failure(BOOL ok) { return ok ? 0 : os::GetLastError(); }

// Where a name's shared state lives in the runtime directory.
std::string lock_file(const wstring& name) {
  posix::PipeName pn;
  if (posix::check_pipe_name(name.c_str(), &pn, {1, 1, 1})) return {};
  return runtime() + "/" + pn.stem + ".lock";
}

}  // namespace

// The runtime directory is handed out as a path through the descriptor it
// is held by: the same directory as the one named.
static bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(RuntimeDir, ChoosesTheOverrideThenXdgThenTemp) {
  Env env;
  std::string base = scratch();
  std::string path;
  DWORD error = 0;

  std::string own = base + "/own";
  env.set("PRNRELAY_RUNTIME_DIR", own.c_str());
  ASSERT_TRUE(posix::runtime_dir(&path, &error));
  EXPECT_TRUE(same_directory(path, own));
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "created private";

  std::string xdg = base + "/xdg";
  ::mkdir(xdg.c_str(), 0700);
  env.set("PRNRELAY_RUNTIME_DIR", nullptr);
  env.set("XDG_RUNTIME_DIR", xdg.c_str());
  ASSERT_TRUE(posix::runtime_dir(&path, &error));
  EXPECT_TRUE(same_directory(path, xdg + "/prnrelay"));

  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TMPDIR", base.c_str());
  ASSERT_TRUE(posix::runtime_dir(&path, &error));
  EXPECT_TRUE(same_directory(path, base + "/prnrelay-" + std::to_string(::geteuid())));
}

// Threads that meet a directory for the first time at once all get the one
// path: names and events are told apart by it (the relay's listener and the
// application's thread ask together when a relay starts).
TEST(RuntimeDir, OneDirectoryHasOnePathWhoeverAsksFirst) {
  Env env;
  for (int round = 0; round < 20; round++) {
    const std::string dir = scratch() + "/together-" + std::to_string(round);
    env.set("PRNRELAY_RUNTIME_DIR", dir.c_str());
    std::vector<std::string> paths(8);
    std::vector<std::thread> threads;
    for (auto& path : paths)
      threads.emplace_back([&path] {
        DWORD error = 0;
        posix::runtime_dir(&path, &error);
      });
    for (auto& t : threads) t.join();
    for (const auto& path : paths) EXPECT_EQ(path, paths[0]) << "round " << round;
  }
  // Another spelling of the same directory is the same path too.
  std::string plain, spelled;
  DWORD error = 0;
  env.set("PRNRELAY_RUNTIME_DIR", (scratch() + "/together-0").c_str());
  ASSERT_TRUE(posix::runtime_dir(&plain, &error));
  env.set("PRNRELAY_RUNTIME_DIR", (scratch() + "/./together-0").c_str());
  ASSERT_TRUE(posix::runtime_dir(&spelled, &error));
  EXPECT_EQ(plain, spelled);
}

// A directory found good is trusted until the environment names another one
// (every pipe call asks for it), so each case spoils one not accepted yet.
TEST(RuntimeDir, RefusesADirectoryOthersCouldUse) {
  Env env;
  std::string dir;
  std::string path;
  DWORD error = 0;

  struct Case {
    const char* what;
    bool needs_root;  // to hand the directory to another user
    std::function<void()> spoil, mend;
  } cases[] = {
      {"open to group and others", false, [&] { ::chmod(dir.c_str(), 0755); }, [&] { ::chmod(dir.c_str(), 0700); }},
      {"a symbolic link", false,
       [&] {
         fs::rename(dir, dir + ".real");
         fs::create_directory_symlink(dir + ".real", dir);
       },
       [&] {
         fs::remove(dir);
         fs::rename(dir + ".real", dir);
       }},
      {"owned by another user", true, [&] { (void)!::chown(dir.c_str(), 65534, static_cast<gid_t>(-1)); },
       [&] { (void)!::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    dir = scratch() + "/shared-" + std::to_string(round++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    env.set("PRNRELAY_RUNTIME_DIR", dir.c_str());
    c.spoil();
    EXPECT_FALSE(posix::runtime_dir(&path, &error)) << c.what;
    EXPECT_EQ(error, DWORD{ERROR_ACCESS_DENIED}) << c.what;
    EXPECT_EQ(failure_of_create(), DWORD{ERROR_ACCESS_DENIED}) << c.what;
    c.mend();
    EXPECT_TRUE(posix::runtime_dir(&path, &error)) << c.what;
  }
}

TEST(PipeNamespace, LongDirectoryPathsWork) {
  Env env;
  std::string dir = scratch() + "/" + std::string(100, 'd');
  env.set("PRNRELAY_RUNTIME_DIR", dir.c_str());
  EXPECT_TRUE(round_trip()) << "a socket path longer than sun_path";
}

TEST(PipeNamespace, NothingIsLeftBehind) {
  ASSERT_TRUE(round_trip());  // the first pipe starts the service
  size_t fds = open_descriptors();
  auto before = OpenResources::now();
  for (int i = 0; i < 20; i++) ASSERT_TRUE(round_trip());
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(OpenResources::now(), before);
  EXPECT_EQ(entries(runtime()), 0u) << "no socket or lock file once the names are closed";
}

// A server that never closes its instance: it dies with it, or waits to be killed.
PRN_PEER(pipe_holder) {
  wstring name = warg(argv[0]);
  HANDLE s = os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, 512, 512, 0, nullptr);
  if (s == INVALID_HANDLE_VALUE) return 1;
  if (std::string(argv[1]) == "die") std::_Exit(0);
  os::ConnectNamedPipe(s, nullptr);
  char buf[8];
  DWORD n;
  while (os::ReadFile(s, buf, sizeof buf, &n, nullptr) || os::GetLastError() == ERROR_MORE_DATA) {
  }
  return 0;
}

TEST(PipeNamespace, ANameOfADeadProcessIsTakenOver) {
  wstring name = unique_pipe_name("dead");
  ASSERT_EQ(run_peer("pipe_holder", {arg(name), "die"}), 0);
  EXPECT_GT(entries(runtime()), 0u) << "the dead server left its socket";
  unique_pipe none = open_client(name);
  EXPECT_EQ(none ? 0 : os::GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
  unique_pipe server = make_server(name);
  ASSERT_TRUE(server);
  EXPECT_TRUE(open_client(name));
}

// Instances of one name live in one process: a second process cannot add any.
TEST(PipeNamespace, ANameHeldByALiveProcessIsRefused) {
  wstring name = unique_pipe_name("live");
  Process holder = Process::start_peer("pipe_holder", {arg(name), "hold"});
  ASSERT_TRUE(holder.valid());
  unique_pipe client;
  ASSERT_TRUE(eventually([&] { return (client = open_client(name)).valid(); }));
  unique_pipe second = make_server(name);
  EXPECT_EQ(second ? 0 : os::GetLastError(), DWORD{ERROR_ACCESS_DENIED});
  client.reset();  // the holder's read fails and it ends
  EXPECT_EQ(holder.wait(), 0);
}

// Claims the only instance as CreateFileW does, then dies before connecting.
PRN_PEER(pipe_claim_and_die) {
  wstring name = warg(argv[0]);
  posix::PipeName pn;
  std::string dir;
  DWORD error = 0;
  if (posix::check_pipe_name(name.c_str(), &pn, {1, 1, 1}) || !posix::runtime_dir(&dir, &error)) return 1;
  auto view = posix::find_name(dir, pn, &error);
  uint32_t generation = 0;
  if (!view || posix::claim_instance(view->state(), &generation) < 0) return 2;
  std::_Exit(0);
}

// Whoever meets the dead claim next gives it back: a waiter, or a client
// that would otherwise be told the instance is busy.
TEST(PipeState, AClaimWhoseProcessDiedBeforeConnectingFreesTheInstance) {
  for (bool wait_first : {true, false}) {
    SCOPED_TRACE(wait_first ? "a waiter meets it" : "a client meets it");
    wstring name = unique_pipe_name("claim");
    unique_pipe server = make_server(name);
    ASSERT_TRUE(server);
    ASSERT_EQ(run_peer("pipe_claim_and_die", {arg(name)}), 0);
    if (wait_first) {
      EXPECT_TRUE(os::WaitNamedPipeW(name.c_str(), 20000));
    }
    unique_pipe client = open_client(name);
    ASSERT_TRUE(client) << os::GetLastError();
    EXPECT_EQ(failure(os::ConnectNamedPipe(server.get(), nullptr)), DWORD{ERROR_PIPE_CONNECTED});
  }
}

// A server whose instance stays connected to the test until it is killed.
PRN_PEER(pipe_owner_until_killed) {
  wstring name = warg(argv[0]);
  HANDLE s = os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 1, 512, 512, 0, nullptr);
  if (s == INVALID_HANDLE_VALUE) return 1;
  os::ConnectNamedPipe(s, nullptr);
  os::Sleep(60000);
  return 2;
}

// The name a dead owner leaves while this process has it mapped, as a
// client (and as a waiter): the waiter ends, and a new owner is found.
TEST(PipeState, ANameWhoseOwnerDiedEndsItsWaitersAndItsNewOwnerIsFound) {
  for (bool with_waiter : {true, false}) {
    SCOPED_TRACE(with_waiter ? "with a waiter" : "a client only");
    wstring name = unique_pipe_name("owner");
    Process owner = Process::start_peer("pipe_owner_until_killed", {arg(name)});
    ASSERT_TRUE(owner.valid());
    unique_pipe first;
    ASSERT_TRUE(eventually([&] { return (first = open_client(name)).valid(); }));
    std::atomic<DWORD> waited{0};
    std::thread waiter;
    if (with_waiter) {
      waiter = std::thread([&] { waited = failure(os::WaitNamedPipeW(name.c_str(), 30000)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it park (passes either way)
    }
    owner.kill();
    owner.wait();
    if (with_waiter) {
      waiter.join();
      EXPECT_EQ(waited.load(), DWORD{ERROR_FILE_NOT_FOUND});
    }
    first.reset();

    unique_pipe server = make_server(name);
    ASSERT_TRUE(server) << os::GetLastError();
    unique_pipe client = open_client(name);
    ASSERT_TRUE(client) << os::GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(os::WriteFile(client.get(), "new", 3, &n, nullptr));
    char got[8] = {};
    ASSERT_TRUE(os::ReadFile(server.get(), got, sizeof got, &n, nullptr));
    EXPECT_EQ(std::string(got, n), "new");
  }
}

// What stands where a name's state file belongs and is not a file of ours
// is neither followed nor changed; the name is refused on both sides.
TEST(PipeState, PlantedStateFilesAreRefusedUntouched) {
  const fs::path outside = fs::path(std::getenv("PRNRELAY_RUNTIME_DIR")).parent_path() / "target";
  struct Case {
    const char* what;
    void (*plant)(const std::string& at, const fs::path& outside);
  } cases[] = {
      {"a link to a file elsewhere", [](const std::string& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"a file others may write",
       [](const std::string& at, const fs::path&) {
         std::ofstream(at) << "planted";
         ::chmod(at.c_str(), 0666);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(outside) << "keep";
    wstring name = unique_pipe_name("planted");
    const std::string at = lock_file(name);
    c.plant(at, outside);
    EXPECT_EQ(failure(make_server(name)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(failure(open_client(name)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(failure(os::WaitNamedPipeW(name.c_str(), 10)), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_TRUE(fs::is_symlink(at) || fs::file_size(at) == 7) << "left as planted";
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    fs::remove(at);
  }
}

namespace {

// One connection on `name`: "ping" out, the server's answer back; 0 or the
// error of the call that failed.
DWORD ping(const wstring& name, std::string* answer) {
  unique_pipe client = open_client(name);
  if (!client) return os::GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE, n = 0;
  char got[16] = {};
  if (!os::SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr) ||
      !os::WriteFile(client.get(), "ping", 4, &n, nullptr) || !os::ReadFile(client.get(), got, sizeof got, &n, nullptr))
    return os::GetLastError();
  *answer = std::string(got, n);
  return 0;
}

bool clean_refusal(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_ACCESS_DENIED || e == ERROR_FILE_CORRUPT;
}

void wait_for_file(const std::string& path) {
  while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

// The owner of a name and a client that has its state cached, in one
// process: it serves, says it is ready, waits until the state file has been
// spoiled, then takes a second instance and serves the cached client again.
PRN_PEER(spoiled_state_owner) {
  const wstring name = warg(argv[0]);
  const std::string ready = argv[1], spoiled = argv[2];
  unique_pipe server = make_server(name);
  if (!server) return 10;
  std::thread serving([s = server.get()] {
    for (;;) {
      BOOL ok = os::ConnectNamedPipe(s, nullptr);
      if (!ok && os::GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buf[16];
      DWORD n = 0;
      if (os::ReadFile(s, buf, sizeof buf, &n, nullptr)) os::WriteFile(s, "pong", 4, &n, nullptr);
      os::FlushFileBuffers(s);
      os::DisconnectNamedPipe(s);
    }
  });
  std::string answer;
  if (ping(name, &answer) != 0 || answer != "pong") return 11;
  std::ofstream(ready) << "ready";
  wait_for_file(spoiled);
  // The owner reads and writes the state again: a second instance, and the
  // first one listening for the next client.
  unique_pipe second(os::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, kMessage, 2, 512, 512, 0, nullptr));
  DWORD again = ping(name, &answer);
  int code = 0;
  if (again == 0 ? answer != "pong" : !clean_refusal(again)) code = 12;
  server.reset();  // ends the serving thread's ConnectNamedPipe
  serving.join();
  return code;
}

// Whatever another process of the user does to a name's state file
// (truncates it, overwrites it with garbage, puts another file in its place,
// removes it) crashes neither its owner, nor a client that has it cached,
// nor a client that finds it afterwards: they are served or refused with a
// clear error.
TEST(PipeState, ASpoiledStateFileCrashesNobody) {
  const spoil::Spoiler cases[] = {spoil::kTruncated, spoil::kGarbage, spoil::kReplaced, spoil::kRemoved};
  int round = 0;
  for (const spoil::Spoiler& c : cases) {
    SCOPED_TRACE(c.what);
    const wstring name = unique_pipe_name("spoiled");
    const std::string ready = scratch() + "/ready-" + std::to_string(round);
    const std::string spoiled = scratch() + "/spoiled-" + std::to_string(round++);
    Process owner = Process::start_peer("spoiled_state_owner", {arg(name), ready, spoiled});
    ASSERT_TRUE(owner.valid());
    ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    c.spoil(lock_file(name));
    std::string answer;
    const DWORD fresh = ping(name, &answer);  // a client that finds the spoiled file
    EXPECT_TRUE(fresh == 0 ? answer == "pong" : clean_refusal(fresh)) << fresh;
    std::ofstream(spoiled) << "go";
    EXPECT_EQ(owner.wait(), 0) << "the owner and its cached client live on, served or refused cleanly";
    ::unlink(lock_file(name).c_str());
  }
}

namespace {

// A connection to an instance's socket that never says its hello, as any
// process of the user can make; empty when it could not connect.
posix::unique_fd silent_connection(const wstring& name, int slot = 0) {
  posix::PipeName pn;
  if (posix::check_pipe_name(name.c_str(), &pn, {1, 1, 1})) return {};
  return posix::connect_instance(runtime(), pn, slot);
}

// Whether the other end hung up within the time-out.
bool hung_up_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// ConnectNamedPipe's result once a client came: before the call or during it.
bool connected(DWORD result) { return result == 0 || result == ERROR_PIPE_CONNECTED; }

struct Connecting {
  std::atomic<bool> done{false};
  std::atomic<DWORD> result{0};
  std::thread thread;
  explicit Connecting(HANDLE server) {
    thread = std::thread([this, server] {
      result = os::ConnectNamedPipe(server, nullptr) ? 0 : os::GetLastError();
      done = true;
    });
  }
};

}  // namespace

// Connections that say nothing (made without a claim, or by a claimant that
// then falls silent) hold ConnectNamedPipe up for nobody: a client with its
// hello is taken at once, a close ends the call, and the silent one is
// dropped soon with the instance listening again.
TEST(PipeState, SilentConnectionsHoldNobodyUp) {
  // An instance in ConnectNamedPipe with a silent connection accepted.
  struct Silenced {
    wstring name;
    unique_pipe server;
    std::unique_ptr<Connecting> connecting;
    posix::unique_fd raw;
    explicit Silenced(const char* tag) : name(unique_pipe_name(tag)), server(make_server(name)) {
      if (!server) return;
      connecting = std::make_unique<Connecting>(server.get());
      raw = silent_connection(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the server take it first (passes either way)
    }
  };
  // A client that says its hello, behind a silent connection.
  {
    Silenced s("silent");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.raw);
    const wstring& name = s.name;
    Connecting& connecting = *s.connecting;
    const int raw = s.raw.get();
    unique_pipe client = open_client(name);
    ASSERT_TRUE(client) << os::GetLastError();
    EXPECT_TRUE(eventually([&] { return connecting.done.load(); }, std::chrono::seconds(5)))
        << "the client behind a silent connection is served";
    EXPECT_TRUE(hung_up_within(raw, std::chrono::seconds(5))) << "the silent connection is dropped";
    s.raw.reset();
    connecting.thread.join();
    EXPECT_TRUE(connected(connecting.result.load())) << connecting.result.load();
  }
  // CloseHandle while a silent connection is all there is.
  {
    Silenced s("silent-close");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.raw);
    Connecting& connecting = *s.connecting;
    s.server.reset();
    EXPECT_TRUE(eventually([&] { return connecting.done.load(); }, std::chrono::seconds(3)))
        << "closing the instance ends ConnectNamedPipe";
    s.raw.reset();
    connecting.thread.join();
    EXPECT_EQ(connecting.result.load(), DWORD{ERROR_BROKEN_PIPE});
  }
  // A claimant that connects and then says nothing: its claim goes with its
  // connection, and the next client gets the instance.
  {
    const wstring name = unique_pipe_name("silent-claim");
    unique_pipe server = make_server(name);
    ASSERT_TRUE(server);
    Connecting connecting(server.get());
    posix::PipeName pn;
    ASSERT_EQ(posix::check_pipe_name(name.c_str(), &pn, {1, 1, 1}), 0u);
    DWORD error = 0;
    auto view = posix::find_name(runtime(), pn, &error);
    ASSERT_TRUE(view);
    uint32_t generation = 0;
    ASSERT_EQ(posix::claim_instance(view->state(), &generation), 0);
    posix::unique_fd raw = silent_connection(name);
    ASSERT_TRUE(raw);
    EXPECT_EQ(failure(open_client(name)), DWORD{ERROR_PIPE_BUSY}) << "claimed";
    EXPECT_TRUE(os::WaitNamedPipeW(name.c_str(), 5000)) << "the instance listens again";
    unique_pipe client = open_client(name);
    ASSERT_TRUE(client) << os::GetLastError();
    EXPECT_TRUE(eventually([&] { return connecting.done.load(); }, std::chrono::seconds(5)));
    raw.reset();
    connecting.thread.join();
    EXPECT_TRUE(connected(connecting.result.load())) << connecting.result.load();
  }
}
