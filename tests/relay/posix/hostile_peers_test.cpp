// A relay among processes of the same user that do what no well-behaved
// driver does: hold a lock of the end-of-document event, keep waking the
// futex of a connection they have left, or connect and say nothing. The
// relay may lose that one client; it goes on serving the next within the
// client's time-out and stops when told.
#include "relay/fixture.h"

#include "futex.h"
#include "pipe_link.h"
#include "pipe_name.h"
#include "pipe_name_state.h"
#include "shared.h"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace prn::test {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(10);

class HostilePeers : public RelayTest {
 protected:
  // One record on a connection of its own, as a driver with a time-out sends it.
  bool send_within_time_out(const Bytes& record) {
    client_pipe pipe = connect_client(pipe_, kClientTimeout);
    return pipe.valid() && write_message(pipe.get(), record);
  }
  // The relay serves the next client, and a stop ends it: its pipe is gone soon.
  void expect_serving_and_stopping() {
    const size_t seen = window_->deliveries().size();
    EXPECT_TRUE(send_within_time_out(make_record(1, 32)));
    EXPECT_TRUE(window_->wait_for(seen + 1, kClientTimeout)) << "the next client's record is delivered";
    stop();
    EXPECT_TRUE(eventually(
        [&] {
          unique_pipe c(os::CreateFileW(pipe_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
          return !c && os::GetLastError() == ERROR_FILE_NOT_FOUND;
        },
        std::chrono::seconds(5)))
        << "the relay stops";
  }
};

// Another process has the end-of-document event and holds the byte of its
// file that guards set-up and tear-down, as long as it likes.
PRN_PEER(end_of_document_locker) {
  const std::string ready = argv[0];
  unique_event event(os::CreateEventW(nullptr, TRUE, FALSE, WSTR(PRNRELAY_END_OF_DOCUMENT_EVENT)));
  if (!event) return 1;
  const std::string file = std::string(std::getenv("PRNRELAY_RUNTIME_DIR")) + "/events/e-" +
                           PRNRELAY_END_OF_DOCUMENT_EVENT;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  hold.l_start = 1;
  hold.l_len = 1;
  if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &hold) != 0) return 2;
  std::ofstream(ready) << "locked";
  os::Sleep(120000);
  return 0;
}

TEST_F(HostilePeers, ALockHeldOnTheEndOfDocumentEventHoldsUpNothing) {
  const std::string ready = std::string(std::getenv("PRNRELAY_RUNTIME_DIR")) + "/../locker-ready";
  Process locker = Process::start_peer("end_of_document_locker", {ready});
  ASSERT_TRUE(locker.valid());
  ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  start();
  EXPECT_TRUE(send_within_time_out(make_record(4, 16)));
  EXPECT_TRUE(window_->wait_for(1, kClientTimeout));
  expect_serving_and_stopping();
  locker.kill();
  locker.wait();
}

// A client that writes a request, leaves once the reply is on its way
// (closing its socket without a word) and keeps bumping the futex of the
// connection's page, on which the relay's flush of the reply sleeps.
PRN_PEER(futex_bumper) {
  const wstring name = warg(argv[0]);
  const std::string left = argv[1];
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 200 && h == INVALID_HANDLE_VALUE; i++) {
    h = os::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) os::WaitNamedPipeW(name.c_str(), 100);
  }
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD mode = PIPE_READMODE_MESSAGE, n = 0;
  const Bytes record = make_record(7, 32), request = pattern(16, 3);
  if (!os::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) ||
      !os::WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &n, nullptr) ||
      !os::WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr))
    return 2;
  // The connection's socket and page, as the process holds them.
  int sock = -1, page_fd = -1;
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* e = fds ? ::readdir(fds) : nullptr) {
    char target[256] = {};
    const std::string at = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(at.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;
    if (t.rfind("socket:", 0) == 0) sock = std::atoi(e->d_name);
    if (t.find("memfd:prnrelay-pipe") != std::string::npos) page_fd = std::atoi(e->d_name);
  }
  if (fds) ::closedir(fds);
  if (sock < 0 || page_fd < 0) return 3;
  void* m = ::mmap(nullptr, posix::kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, page_fd, 0);
  if (m == MAP_FAILED) return 4;
  auto* page = static_cast<posix::LinkPage*>(m);
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return 5;  // the reply is on its way
  ::close(sock);
  std::ofstream(left) << "left";
  for (;;) {
    page->progress[posix::kServerSide].fetch_add(1);
    posix::futex_wake(posix::futex_word(page->progress[posix::kServerSide]), INT_MAX, true);
  }
}

TEST_F(HostilePeers, AClientThatLeftAndKeepsWakingTheFlushHoldsUpNothing) {
  window_->respond_with([](const Bytes&, uint8_t* reply) { reply[0] = 1; });
  start();
  const std::string left = std::string(std::getenv("PRNRELAY_RUNTIME_DIR")) + "/../bumper-left";
  Process bumper = Process::start_peer("futex_bumper", {arg(pipe_), left});
  ASSERT_TRUE(bumper.valid());
  EXPECT_TRUE(eventually([&] { return ::access(left.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
      << "the bumper got its request answered";
  EXPECT_TRUE(window_->wait_for(1, kClientTimeout));
  expect_serving_and_stopping();
  bumper.kill();
  bumper.wait();
}

// A connection to the relay's listening socket that never says its hello.
TEST_F(HostilePeers, AConnectionThatSaysNothingHoldsUpNothing) {
  start();
  ASSERT_TRUE(pipe_ready(pipe_));
  posix::PipeName pn;
  std::string dir;
  DWORD error = 0;
  ASSERT_EQ(posix::check_pipe_name(pipe_.c_str(), &pn, {1, 1, 1}), 0u);
  ASSERT_TRUE(posix::runtime_dir(&dir, &error));
  const posix::unique_fd silent = posix::connect_instance(dir, pn, 0);
  ASSERT_TRUE(silent);
  expect_serving_and_stopping();
}

}  // namespace
}  // namespace prn::test
