// `prnrelay listen | less`, with the pager paused: the listener's output
// stops flowing, but the relay must go on delivering and requests must still
// be answered within the relay's time-out; every line comes out once the
// reader reads again.
#include "relay/protocol.h"
#include "support/support.h"
#include "tool/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace prn::test::tool {
namespace {

TEST(ToolRelay, AListenerWhoseOutputIsNotReadStillAnswersAndLosesNoLine) {
  const std::string pipe = U8(unique_pipe_name("stall"));
  const std::string fifo = scratch("stalled.fifo"), err = scratch("stalled.err");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open before the listener, so its open does not wait for a reader; the
  // smallest buffer the system allows fills after a few dozen lines.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  process::Child listener = spawn({tool_path(), "listen", pipe}, "/dev/null", fifo, err);
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(eventually([&] { return read_text(err).find("listening on") != std::string::npos; })) << read_text(err);

  // Each line says at least "kind 1 posted, record N bytes, payload ...".
  const std::string filler(40, 'f');
  const int notices = capacity / 40 + 8;
  for (int i = 0; i < notices; ++i) {
    Output o = run({"send", pipe, "--kind", "1", "--payload", filler + std::to_string(i)});
    ASSERT_EQ(o.code, 0) << i << ": " << o.err;
  }
  Output asked = run({"send", pipe, "--kind", std::to_string(PRNRELAY_KIND_REQUEST), "--request", "still there?"});
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_THAT(asked.out, ::testing::HasSubstr("\"still there?\""));

  // Reading again lets everything out, in the order it came.
  Output stopped = run({"stop", pipe});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  std::string shown;
  std::optional<int> code;
  char buffer[4096];
  while (!(code = listener.wait(std::chrono::milliseconds(0)))) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    else usleep(10000);
  }
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
  close(reader);
  EXPECT_EQ(code, 0) << read_text(err);
  std::istringstream lines(shown);
  std::string line;
  for (int i = 0; i < notices; ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "line " << i << " is missing";
    EXPECT_THAT(line, ::testing::HasSubstr(filler + std::to_string(i) + "\""));
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_THAT(line, ::testing::HasSubstr("request \"still there?\""));
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace
}  // namespace prn::test::tool
