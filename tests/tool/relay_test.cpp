// The relay commands end to end: listen in one process, send in others.
#include "relay/protocol.h"
#include "support/support.h"
#include "tool/run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace prn::test::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Test's own 32-bit FNV-1a, to compare with the checksum the listener prints. Each byte is xored
// in before the multiplication, and unsigned overflow wraps modulo 2^32 as the hash requires.
// Empty input returns the starting value, 0x811c9dc5.
uint32_t fnv1a(const std::vector<uint8_t>& d) {
  uint32_t h = 2166136261u;
  for (uint8_t b : d) h = (h ^ b) * 16777619u;
  return h;
}

// Repeatable bytes for bulk data. The multiplication binds before the shift, and the cast keeps
// bits 24 to 31 of the product: index 1 gives 0x9E, index 2 gives 0x13C cut to 0x3C. Neighbouring
// bytes differ, so blocks lost or swapped on the way would alter the checksum.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  return b;
}

// Splits on newlines and drops empty lines, so the line counts in the tests below count only lines
// with text. A last line without a newline is still returned.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Starts `prnrelay listen` and waits until its pipe takes clients.
Running listen(const std::string& pipe, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"listen", pipe};
  args.insert(args.end(), extra.begin(), extra.end());
  Running r = start(args);
  // EXPECT and not ASSERT, because ASSERT can only return from a void function and this one must
  // hand back the process. On a time-out the test is marked failed but the caller still gets the
  // listener and goes on.
  EXPECT_TRUE(eventually([&] { return r.err().find("listening on") != std::string::npos; }, std::chrono::seconds(60)))
      << r.err();
  return r;
}

TEST(ToolRelay, EveryKindSentFromOtherProcessesReachesTheListener) {
  const std::string pipe = U8(unique_pipe_name("tool"));
  Running listener = listen(pipe);

  const std::string bulk_path = scratch("bulk.bin");
  // 5 * 1024 * 1024 + 321 is 5243201, the size written out in the kind 8 case below; change both
  // together. The odd 321 bytes keep the transfer from ending on a round block boundary.
  const auto bulk = pattern(5 * 1024 * 1024 + 321);
  write_bytes(bulk_path, bulk);
  struct Case {
    std::vector<std::string> args;
    std::string send_says, listen_says;
  };
  // Record sizes are the four bytes of the kind plus the payload: "job started" is 11 bytes, so
  // 15; no payload leaves 4. An empty listen_says marks a case the listener must not print, which
  // is checked separately after the loop.
  const Case cases[] = {
      {{"--kind", "1", "--payload", "job started"}, "sent kind 1, record 15 bytes",
       "kind 1 posted, record 15 bytes, payload \"job started\""},
      {{"--kind", "2", "--payload", "page 1"}, "sent kind 2", "kind 2 posted, record 10 bytes, payload \"page 1\""},
      {{"--kind", "3"}, "sent kind 3, record 4 bytes", "kind 3 posted, record 4 bytes, payload (empty)"},
      {{"--kind", "4", "--payload", "done"}, "sent kind 4", "kind 4 posted, record 8 bytes, payload \"done\""},
      {{"--kind", "5", "--payload", "x"}, "sent kind 5", "kind 5 posted"},
      {{"--kind", "6", "--payload", "saved"}, "sent kind 6", "kind 6 posted, record 9 bytes, payload \"saved\""},
      {{"--kind", "7", "--payload", "ask", "--request", "which folder?"},
       "reply " + std::to_string(protocol::kReplySize) + " bytes: \"which folder?\"",
       "kind 7 sent, record 7 bytes, payload \"ask\", request \"which folder?\", answered with the request"},
      {{"--kind", "8", "--payload", "pages", "--bulk-file", bulk_path}, "sent kind 8, record 9 bytes, bulk 5243201 bytes",
       "kind 8 sent, record 9 bytes, payload \"pages\", bulk 5243201 bytes, fnv1a "},
      {{"--kind", "9", "--raw", "--payload", "nobody reads this"}, "sent kind 9", ""},
  };
  // The sends run one after another, each in its own process that has ended before the next
  // starts. args[1] is the kind number, used to name the failing case.
  for (const Case& c : cases) {
    std::vector<std::string> args{"send", pipe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output o = run(args);
    EXPECT_EQ(o.code, 0) << c.args[1] << ": " << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.send_says));
  }
  // Eight hex digits and the terminator fit in 16 bytes; %08x keeps leading zeros, as the text to
  // match has a fixed width.
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", fnv1a(bulk));

  // This listener has no --count, so it must be told to stop before wait() can collect its whole
  // output.
  Output stopped = run({"stop", pipe});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  Output o = listener.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  // Nine records were sent but eight count: the raw kind 9 record is not a delivery, and neither
  // is the stop record.
  EXPECT_THAT(o.err, HasSubstr("relay stopped after 8 deliveries"));
  for (const Case& c : cases) {
    if (!c.listen_says.empty()) {
      EXPECT_THAT(o.out, HasSubstr(c.listen_says)) << o.out;
    }
  }
  EXPECT_THAT(o.out, HasSubstr(std::string("fnv1a ") + sum));
  EXPECT_THAT(o.out, Not(HasSubstr("kind 9")));
  // The exact count catches what the substring checks cannot, such as a delivery printed twice or
  // an extra line for kind 9.
  EXPECT_EQ(lines(o.out).size(), 8u) << o.out;

  // The relay is gone: the pipe with it.
  Output after = run({"send", pipe, "--kind", "1"});
  EXPECT_EQ(after.code, 1);
}

// Payloads with controls that a terminal would act on (DEL, the C1 CSI
// U+009B) are shown as bytes, not as text.
TEST(ToolRelay, ControlCharactersInAPayloadAreShownAsBytes) {
  const std::string pipe = U8(unique_pipe_name("ctl"));
  struct Case {
    // 0xC2 0x9B is U+009B in UTF-8, and 0x7F is DEL. One such character turns the whole payload to
    // hex, printable bytes included: '3', '1', 'm' come out as 33316d.
    std::vector<uint8_t> payload;
    std::string shown;
  } cases[] = {{{0xC2, 0x9B, '3', '1', 'm'}, "payload hex c29b33316d"}, {{'a', 0x7F}, "payload hex 617f"}};
  Running listener = listen(pipe, {"--count", "2"});
  for (const Case& c : cases) {
    const std::string file = scratch("control.bin");
    write_bytes(file, c.payload);
    EXPECT_EQ(run({"send", pipe, "--kind", "1", "--payload-file", file}).code, 0);
  }
  Output o = listener.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  for (const Case& c : cases) EXPECT_THAT(o.out, HasSubstr(c.shown)) << o.out;
}

// Where a reply cannot be kept, nothing is asked: no relay needs to listen
// for the refusal to come, and it names the target, not the pipe.
TEST(ToolFiles, ASaveReplyTargetIsCheckedBeforeTheRequestGoesOut) {
  // Nobody listens on this name on purpose: if the tool tried the pipe before checking the target,
  // the error would be "no relay listens" and the checks below would fail.
  const std::string pipe = U8(unique_pipe_name("nobody"));
  const std::string directory = scratch("a-directory");
  std::filesystem::create_directory(directory);
  struct Case {
    std::string target, says;
  } cases[] = {
      {scratch("missing") + "/reply.bin", "does not exist"},
      {directory, "a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    Output o = run({"send", pipe, "--kind", "7", "--request", "r", "--save-reply", c.target});
    EXPECT_EQ(o.code, 1) << c.target << ": " << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.says)) << c.target;
    EXPECT_THAT(o.err, Not(HasSubstr("no relay listens"))) << c.target;
  }
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

// "-" is standard output, as curl's -o -: the reply's bytes and nothing
// else; the line that reports it goes to stderr.
TEST(ToolRelay, ReplySavedToStandardOutputIsTheReplyAlone) {
  const std::string pipe = U8(unique_pipe_name("dash"));
  Running listener = listen(pipe, {"--count", "1"});
  Output o = run({"send", pipe, "--kind", "7", "--request", "which folder?", "--save-reply", "-"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The exact size shows that no report line or newline was mixed into standard output.
  ASSERT_EQ(o.out.size(), protocol::kReplySize);
  // "which folder?" is 13 bytes long. Started without --reply-file, the listener answers with the
  // request itself, and the rest of the fixed-size reply must be zeros, hence the search from
  // offset 13.
  EXPECT_EQ(o.out.substr(0, 13), "which folder?");
  EXPECT_EQ(o.out.find_first_not_of('\0', 13), std::string::npos);
  EXPECT_THAT(o.err, HasSubstr("reply " + std::to_string(protocol::kReplySize) + " bytes"));
  EXPECT_EQ(listener.wait().code, 0);
}

TEST(ToolRelay, JsonLinesReplyFileAndCountEndTheListenerByItself) {
  const std::string pipe = U8(unique_pipe_name("json"));
  std::vector<uint8_t> answer(300);
  // The values wrap at 256: index 254 holds 255, index 255 holds 0 and index 299 holds 44. The
  // zero in the middle shows that a reply file is not cut at its first zero byte, and the nonzero
  // end makes the padding after byte 300 easy to tell apart.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i + 1);
  const std::string reply_file = scratch("answer.bin"), request_file = scratch("request.bin"),
                    saved = scratch("saved.bin"), bulk_file = scratch("bulk.bin");
  write_bytes(reply_file, answer);
  // The zero byte between the letters makes this request unfit to show as text, so the JSON must
  // carry it only as hex: 71 00 72.
  write_bytes(request_file, {'q', 0, 'r'});
  const auto bulk = pattern(70000);
  write_bytes(bulk_file, bulk);
  Running listener = listen(pipe, {"--json", "--reply-file", reply_file, "--count", "2"});

  Output request =
      run({"send", pipe, "--kind", "7", "--payload", "ask", "--request-file", request_file, "--save-reply", saved});
  EXPECT_EQ(request.code, 0) << request.err;
  const std::string reply = read_text(saved);
  ASSERT_EQ(reply.size(), protocol::kReplySize);
  EXPECT_EQ(reply.substr(0, 300), std::string(answer.begin(), answer.end()));
  EXPECT_EQ(reply.find_first_not_of('\0', 300), std::string::npos) << "the rest of the reply is zero";
  // "-" makes the tool read the payload from standard input, which is the second argument of run
  // here.
  Output sent = run({"send", pipe, "--kind", "8", "--payload-file", "-", "--bulk-file", bulk_file}, "from stdin");
  EXPECT_EQ(sent.code, 0) << sent.err;

  // No stop is sent: the request and the bulk transfer are the two deliveries that --count 2 waits
  // for.
  Output o = listener.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  auto got = lines(o.out);
  // One JSON object per delivery, in the order sent. This is an ASSERT because got[0] and got[1]
  // are read next.
  ASSERT_EQ(got.size(), 2u) << o.out;
  auto first = nlohmann::json::parse(got[0]), second = nlohmann::json::parse(got[1]);
  EXPECT_EQ(first["kind"], 7);
  EXPECT_EQ(first["delivery"], "sent");
  EXPECT_EQ(first["request_hex"], "710072");
  EXPECT_FALSE(first.contains("request")) << "q\\0r is no text";
  EXPECT_EQ(first["payload"], "ask");
  EXPECT_EQ(first["reply"], "file");
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", fnv1a(bulk));
  EXPECT_EQ(second["kind"], 8);
  EXPECT_EQ(second["bulk_bytes"], 70000);
  EXPECT_EQ(second["bulk_fnv1a"], sum);
  EXPECT_EQ(second["payload"], "from stdin");
  // --count stopped the relay: its pipe is gone.
  EXPECT_EQ(run({"stop", pipe}).code, 1);
}

// A name on which a relay listens is refused, whatever its case; the first
// relay keeps its records and its pipe.
TEST(ToolRelay, ASecondListenOnANameInUseIsRefusedAndTheFirstKeepsItsRelay) {
  const std::string pipe = U8(unique_pipe_name("twice"));
  Running first = listen(pipe);
  std::string upper = pipe;
  // Only ASCII letters change, by 32 ('a' 97 to 'A' 65); digits, backslashes and bytes of other
  // characters stay as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  for (const std::string& name : {pipe, upper}) {
    // run() waits for the process to end, so the second listener has to give up by itself; the
    // first is still running meanwhile.
    Output second = run({"listen", name});
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_THAT(second.err, HasSubstr("a relay already listens on")) << second.err;
    EXPECT_THAT(second.err, Not(HasSubstr("listening on")));
  }
  EXPECT_EQ(run({"send", pipe, "--kind", "1", "--payload", "still mine"}).code, 0);
  EXPECT_EQ(run({"stop", pipe}).code, 0);
  Output o = first.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("payload \"still mine\""));
  EXPECT_THAT(o.err, HasSubstr("relay stopped after 1 deliveries"));
}

// Two started at once: one listens, the other is refused.
TEST(ToolRelay, OfTwoListensStartedTogetherOneTakesTheName) {
  const std::string pipe = U8(unique_pipe_name("race"));
  Running a = start({"listen", pipe}), b = start({"listen", pipe});
  // Either message means that a process has made up its mind. Both must have done so before the
  // roles are read below, since which of the two wins is left to chance.
  auto settled = [](Running& r) {
    return r.err().find("listening on") != std::string::npos || r.err().find("already listens") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return settled(a) && settled(b); }, std::chrono::seconds(60))) << a.err() << b.err();
  const bool a_listens = a.err().find("listening on") != std::string::npos;
  Running& refused = a_listens ? b : a;
  Running& listening = a_listens ? a : b;
  // The refused process ends without being told to. The stop further down is for the winner only,
  // which must still serve a send after the contest.
  Output r = refused.wait();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(run({"send", pipe, "--kind", "2"}).code, 0);
  EXPECT_EQ(run({"stop", pipe}).code, 0);
  Output o = listening.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("relay stopped after 1 deliveries"));
}

TEST(ToolRelay, MissingPipeFailsWithTheSystemReason) {
  const std::string pipe = U8(unique_pipe_name("none"));
  for (const auto& args : {std::vector<std::string>{"send", pipe, "--kind", "1", "--payload", "x"},
                           std::vector<std::string>{"send", pipe, "--kind", "7", "--request", "x"},
                           std::vector<std::string>{"stop", pipe}}) {
    Output o = run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    // Windows error 2 is ERROR_FILE_NOT_FOUND, what opening a pipe name that does not exist
    // reports. All three commands must give it in the same form.
    EXPECT_THAT(o.err, HasSubstr("error 2: ")) << o.err;
    EXPECT_THAT(o.err, HasSubstr("no relay listens on " + pipe)) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << "one line: " << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(ToolRelay, BareNameMeansAPipeBelowThePipeRoot) {
  const std::string full = U8(unique_pipe_name("bare"));
  const std::string bare = full.substr(std::string("\\\\.\\pipe\\").size());
  Running listener = listen(bare, {"--count", "1"});
  EXPECT_THAT(listener.err(), HasSubstr("listening on " + full));
  EXPECT_EQ(run({"send", full, "--kind", "4"}).code, 0);
  EXPECT_EQ(listener.wait().code, 0);
}

}  // namespace
}  // namespace prn::test::tool

namespace prn::test::tool {
namespace {

TEST(ToolRelay, SendWaitsForABusyPipeUpToItsTimeout) {
  const std::string pipe = U8(unique_pipe_name("busy"));
  Running listener = listen(pipe);
  // A client that connects and says nothing keeps the one instance busy.
  HANDLE holder = CreateFileW(W(pipe).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  // The holder still has the pipe, so both commands must run out their 300 ms. Windows error 121
  // is ERROR_SEM_TIMEOUT, which a wait for a pipe instance gives when its time is up.
  for (const auto& args : {std::vector<std::string>{"send", pipe, "--kind", "1", "--payload", "early", "--timeout", "300"},
                           std::vector<std::string>{"stop", pipe, "--timeout", "300"}}) {
    Output gave_up = run(args);
    EXPECT_EQ(gave_up.code, 1) << args[0];
    EXPECT_THAT(gave_up.err, HasSubstr("stayed busy for 300 ms: error 121: ")) << gave_up.err;
    EXPECT_EQ(gave_up.out, "");
  }

  Running patient = start({"send", pipe, "--kind", "1", "--payload", "patient", "--timeout", "60000"});
  // Gives the sender time to find the pipe busy and start waiting. On a slow machine it may
  // connect only after the holder is closed; the test then still passes but does not exercise the
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CloseHandle(holder);  // the relay drops the silent client and takes the next
  Output waited = patient.wait();
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(run({"stop", pipe}).code, 0);
  Output o = listener.wait();
  EXPECT_THAT(o.out, HasSubstr("payload \"patient\""));
  // A send that gave up must leave nothing behind to be delivered later.
  EXPECT_THAT(o.out, Not(HasSubstr("early")));
}

// Both ways of stopping write the stop record itself, and end only once the
// relay has let go of it: a server of the test's own stands in for the relay.
TEST(ToolRelay, StopAndSendOfTheStopKindWriteTheStopRecordAndWaitForTheRelay) {
  std::vector<uint8_t> stop_record(protocol::kStopRecordSize, 0);
  // Lays the kind out lowest byte first; a kind of 0x01020304 would give 04 03 02 01. The rest of
  // the record stays zero, and the comparison below covers those bytes too.
  for (uint32_t i = 0; i < protocol::kKindSize; ++i) stop_record[i] = static_cast<uint8_t>(PRNRELAY_KIND_STOP >> (8 * i));
  const std::vector<std::vector<std::string>> commands = {{"stop"},
                                                          {"send", "--kind", std::to_string(PRNRELAY_KIND_STOP)}};
  for (const auto& command : commands) {
    const std::string pipe = U8(unique_pipe_name("stoprec"));
    // Created before the tool starts, so that the tool finds a pipe to open. Message mode makes
    // one read return one whole record.
    HANDLE server = CreateNamedPipeW(W(pipe).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, protocol::kRecordSize,
                                     protocol::kRecordSize, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The pipe name goes right after the command word, before the options: "send", pipe, "--kind",
    // number.
    std::vector<std::string> args{command[0], pipe};
    args.insert(args.end(), command.begin() + 1, command.end());
    Running tool = start(args);

    std::vector<uint8_t> got;
    std::atomic<bool> read{false};
    std::thread relay([&] {
      // The tool may connect between the creation of the pipe and this call. ConnectNamedPipe then
      // returns zero with ERROR_PIPE_CONNECTED, which is a good connection and not a failure.
      if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        got.resize(protocol::kRecordSize + 1);
        DWORD n = 0;
        // The read happens while the buffer has its full size; only then is it cut to the bytes
        // received. A failed read leaves it empty, so the comparison with the stop record fails.
        got.resize(ReadFile(server, got.data(), static_cast<DWORD>(got.size()), &n, nullptr) ? n : 0);
      }
      // Set on failure as well, so the main thread does not wait out its minute for nothing. The
      // buffer itself is read only after join().
      read = true;
    });
    const bool came = eventually([&] { return read.load(); }, std::chrono::seconds(60));
    // If the tool never connected, the thread is still blocked in ConnectNamedPipe and join()
    // would hang. Connecting and closing at once releases it.
    if (!came) CloseHandle(CreateFileW(W(pipe).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // Must come before the ASSERT below, which returns from the test: destroying a thread that has
    // not been joined ends the whole program.
    relay.join();
    ASSERT_TRUE(came) << command[0] << " never connected: " << tool.err();
    EXPECT_EQ(got, stop_record) << command[0];
    // Still waiting for the relay to let go (passes either way when it is slow).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tool.out(), "") << command[0] << " reported before the relay let go";
    // This is the moment the relay lets go. Only now may the tool report and exit with 0, and its
    // output was checked to be empty until here.
    DisconnectNamedPipe(server);
    CloseHandle(server);
    Output o = tool.wait();
    EXPECT_EQ(o.code, 0) << command[0] << ": " << o.err;
    EXPECT_THAT(o.out, HasSubstr(command[0] == "stop" ? "stopped the relay on " + pipe : "sent the stop record"));
  }
}

}  // namespace
}  // namespace prn::test::tool
