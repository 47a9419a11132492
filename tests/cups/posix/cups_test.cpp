// The CUPS backend as users meet it: each test starts its own cupsd with
// every directory in a scratch folder, adds prnrelay: queues with lpadmin,
// prints with lp and cancels with cancel; the applications are job_receiver
// processes (as root, and as uid 65534 through setpriv).
#include "device_uri.h"
#include "job_record.h"
#include "prnrelay_job.h"
#include "support/cupsd/scratch_cupsd.h"
#include "support/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace prn::test {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;

constexpr uid_t kOther = 65534;

string read_file(const string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const string& path, const string& bytes, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

string unhex(const string& text) {
  string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

uint64_t fnv1a64(const string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

string fnv_text(const string& bytes) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
  return text;
}

// Bytes that are no text, so nothing on the way could take them for one.
string pattern(size_t size, unsigned seed) {
  string s(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// One line of job_receiver: "word key=value key=value ...".
struct Line {
  string word;
  std::map<string, string> fields;
  static Line parse(const string& text) {
    Line l;
    std::istringstream in(text);
    in >> l.word;
    for (string kv; in >> kv;) {
      const size_t eq = kv.find('=');
      l.fields[kv.substr(0, eq)] = eq == string::npos ? "" : kv.substr(eq + 1);
    }
    return l;
  }
  string operator[](const string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

vector<string> split_lines(const string& text) {
  vector<string> lines;
  std::istringstream in(text);
  for (string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every process whose executable is path (the backend, while it runs).
vector<pid_t> processes_of(const string& path) {
  vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == path) found.push_back(std::stoi(name));
  }
  return found;
}

// A receiving application: job_receiver PIPE as a user, with that user's
// runtime directory as the given variables name it.
class Receiver {
 public:
  Receiver(const string& log, const string& pipe, uid_t uid, vector<std::pair<string, string>> env,
           const vector<string>& extra = {})
      : log_(log) {
    vector<string> argv;
    if (uid != 0) argv = as_user(uid);
    argv.push_back(PRN_CUPS_RECEIVER);
    argv.push_back(pipe);
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The suite's own pipe directory is not the one the backend finds.
    bool named = false;
    for (const auto& [k, v] : env) named = named || k == "PRNRELAY_RUNTIME_DIR";
    if (!named) env.emplace_back("PRNRELAY_RUNTIME_DIR", "");
    child_ = process::Child::start(argv, {.stdout_path = log, .stderr_path = log + ".err", .environment = env});
  }
  bool ready() const { return eventually([&] { return has("ready"); }); }
  vector<Line> lines() const {
    vector<Line> out;
    for (const string& l : split_lines(read_file(log_))) out.push_back(Line::parse(l));
    return out;
  }
  bool has(const string& prefix) const {
    for (const string& l : split_lines(read_file(log_)))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The lines about one job.
  vector<Line> of_job(uint32_t id) const {
    vector<Line> out;
    for (const Line& l : lines())
      if (l["id"] == std::to_string(id)) out.push_back(l);
    return out;
  }
  bool job_done(uint32_t id) const {
    return eventually([&] {
      for (const Line& l : of_job(id))
        if (l.word == "job" && l["kind"] == "4") return true;
      return false;
    }, std::chrono::seconds(120));
  }
  pid_t pid() const { return static_cast<pid_t>(child_.native()); }
  std::optional<int> wait(std::chrono::milliseconds t) { return child_.wait(t); }

 private:
  string log_;
  process::Child child_;
};

class CupsBackend : public ::testing::Test {
 protected:
  using Ran = ScratchCupsd::Ran;

  void SetUp() override {
    string why;
    ASSERT_TRUE(cupsd_.start(PRN_CUPS_BACKEND, 0700, &why)) << why;
  }

  void TearDown() override {
    if (HasFailure()) {
      // What cupsd said about jobs, without its debug chatter about itself.
      string said;
      for (const string& l : split_lines(cupsd_.log()))
        if (l.find("[Job ") != string::npos && l.find("envp[") == string::npos) said += l + "\n";
      std::fprintf(stderr, "cupsd's log of the jobs:\n%s\n", said.c_str());
    }
  }

  string backend() const { return cupsd_.backend(); }
  string work(const string& name) const { return cupsd_.work(name); }
  void install_backend(mode_t mode) { cupsd_.install_backend(PRN_CUPS_BACKEND, mode); }
  Ran run(const vector<string>& argv, uid_t uid = 0) { return cupsd_.run(argv, uid); }
  void add_queue(const string& name, const string& uri) {
    string why;
    ASSERT_TRUE(cupsd_.add_queue(name, uri, &why)) << why;
  }
  uint32_t print(const string& queue, const string& file, const string& title, uid_t uid = 0,
                 const vector<string>& extra = {}) {
    string out;
    const uint32_t id = cupsd_.print(queue, file, title, uid, extra, &out);
    EXPECT_NE(id, 0u) << out;
    return id;
  }

  // A file the given user can read, for lp.
  string document(const string& name, const string& bytes) {
    write_file(work(name), bytes, 0644);
    return work(name);
  }

  string job_log(uint32_t id) const { return cupsd_.log(id); }
  bool log_says(uint32_t id, const string& text, std::chrono::seconds t = std::chrono::seconds(60)) const {
    return eventually([&] { return job_log(id).find(text) != string::npos; }, t);
  }

  // An ERROR: line of the backend, as cupsd logs it: "E [time] [Job N] text"
  // (with a backslash before each quote).
  bool error_logged(uint32_t id, const string& text) const {
    for (string l : split_lines(job_log(id))) {
      for (size_t at; (at = l.find("\\'")) != string::npos;) l.erase(at, 1);
      if (l.rfind("E [", 0) == 0 && l.find("[Job " + std::to_string(id) + "] " + text) != string::npos) return true;
    }
    return false;
  }

  // Jobs that are not finished (pending, held, processing) on a queue.
  bool job_is_queued(const string& queue, uint32_t id) {
    return run({"/usr/bin/lpstat", "-o", queue}).out.find(queue + "-" + std::to_string(id) + " ") != string::npos;
  }

  string run_user(uid_t uid) {
    const string dir = cupsd_.run_user_root() + "/" + std::to_string(uid);
    fs::create_directories(dir);
    ::chown(dir.c_str(), uid, uid);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // The application of a user that has a /run/user directory.
  std::unique_ptr<Receiver> receiver(const string& tag, uid_t uid, const string& pipe = "jobs",
                                     const vector<string>& extra = {}) {
    auto r = std::make_unique<Receiver>(work("receiver-" + tag), pipe, uid,
                                        vector<std::pair<string, string>>{{"XDG_RUNTIME_DIR", run_user(uid)}}, extra);
    EXPECT_TRUE(r->ready()) << read_file(work("receiver-" + tag + ".err"));
    return r;
  }
  // One whose pipes are in the fallback below TMPDIR.
  std::unique_ptr<Receiver> fallback_receiver(const string& tag, uid_t uid, const string& pipe = "jobs") {
    auto r = std::make_unique<Receiver>(work("receiver-" + tag), pipe, uid,
                                        vector<std::pair<string, string>>{{"XDG_RUNTIME_DIR", ""},
                                                                          {"TMPDIR", cupsd_.tmp_root()}});
    EXPECT_TRUE(r->ready()) << read_file(work("receiver-" + tag + ".err"));
    return r;
  }

  // Stops a receiver through its own relay, so that every record sent
  // before has been taken: `prnrelay send PIPE --kind 2 --payload quit`.
  void quit(Receiver& r, const string& runtime_dir) {
    auto sender = process::Child::start(
        {PRN_CUPS_TOOL, "send", "jobs", "--kind", "2", "--payload", "quit"},
        {.stdout_path = work("quit.out"), .stderr_path = work("quit.out"),
         .environment = {{"XDG_RUNTIME_DIR", runtime_dir}, {"PRNRELAY_RUNTIME_DIR", ""}}});
    EXPECT_EQ(sender.wait(std::chrono::seconds(60)), 0) << read_file(work("quit.out"));
    EXPECT_EQ(r.wait(std::chrono::seconds(60)), 0);
  }

  ScratchCupsd cupsd_;
};

// The job record of one line, as job_receiver printed it.
void expect_job_line(const Line& l, const string& kind, uint32_t id, const string& user, const string& title,
                     uint32_t copies, size_t size, const string& type = "application/octet-stream") {
  EXPECT_EQ(l.word, "job");
  EXPECT_EQ(l["kind"], kind);
  EXPECT_EQ(l["id"], std::to_string(id));
  EXPECT_EQ(l["copies"], std::to_string(copies));
  EXPECT_EQ(l["size"], std::to_string(size));
  EXPECT_EQ(l["cut"], "0");
  EXPECT_EQ(unhex(l["user"]), user);
  EXPECT_EQ(unhex(l["title"]), title);
  EXPECT_EQ(unhex(l["type"]), type);
  EXPECT_NE(unhex(l["options"]).find("job-uuid=urn:uuid:"), string::npos) << unhex(l["options"]);
}

TEST_F(CupsBackend, DeliversEachDocumentWholeWithItsJobRecord) {
  add_queue("relay", "prnrelay:/jobs");
  auto app = receiver("root", 0);
  struct Case {
    size_t size;
    string title;
    uint32_t copies;
    string type;
  };
  const Case cases[] = {{1, "one byte", 1, "text/plain"},
                        {3u << 20, "Rapport \xc3\xa9t\xc3\xa9 2027 (3 MiB)", 2, "application/pdf"},
                        {100u << 20, "a hundred MiB", 1, "application/octet-stream"}};
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const string bytes = pattern(c.size, ++seed);
    const uint32_t id = print("relay", document("doc", bytes), c.title, 0,
                              {"-n", std::to_string(c.copies), "-o", "document-format=" + c.type});
    ASSERT_TRUE(app->job_done(id)) << job_log(id);
    const vector<Line> lines = app->of_job(id);
    // Kind 8 is sent and may pass the posted kind 1 in the window's queue;
    // kind 4 comes last.
    ASSERT_EQ(lines.size(), 5u);
    std::map<string, int> seen;
    for (const Line& l : lines) ++seen[l.word == "job" ? "job" + l["kind"] : l.word];
    EXPECT_EQ(seen, (std::map<string, int>{{"job1", 1}, {"job8", 1}, {"held", 1}, {"document", 1}, {"job4", 1}}));
    for (const Line& l : lines) {
      if (l.word == "job") expect_job_line(l, l["kind"], id, "root", c.title, c.copies, c.size, c.type);
      if (l.word == "document") {
        EXPECT_EQ(l["bytes"], std::to_string(c.size));
        EXPECT_EQ(l["fnv1a64"], fnv_text(bytes));
      }
    }
    EXPECT_EQ(lines.back().word, "job");
    EXPECT_EQ(lines.back()["kind"], "4");
    EXPECT_TRUE(log_says(id, "Job completed.")) << job_log(id);
  }
  quit(*app, run_user(0));
  EXPECT_TRUE(fs::is_empty(cupsd_.tmp_root()));
}

TEST_F(CupsBackend, JobPrintedBeforeTheApplicationStartsWaitsAndArrivesOnceItRuns) {
  add_queue("relay", "prnrelay:/jobs?wait=0");
  const string bytes = pattern(4096, 7);
  const uint32_t id = print("relay", document("early", bytes), "early");
  // At least one attempt found nobody, and the job stayed queued for a retry.
  ASSERT_TRUE(log_says(id, "Backend returned status 6 (retry job later)")) << job_log(id);
  EXPECT_TRUE(error_logged(id, "no application listens on jobs; the job is tried again later")) << job_log(id);
  EXPECT_TRUE(job_is_queued("relay", id));

  auto app = receiver("root", 0);
  ASSERT_TRUE(app->job_done(id)) << job_log(id);
  EXPECT_TRUE(log_says(id, "Job completed.")) << job_log(id);
  bool whole = false;
  for (const Line& l : app->of_job(id)) whole = whole || (l.word == "document" && l["fnv1a64"] == fnv_text(bytes));
  EXPECT_TRUE(whole);
}

TEST_F(CupsBackend, JobsReachOnlyTheirOwnUsersApplication) {
  add_queue("relay", "prnrelay:/jobs");
  // Root's application in its /run/user directory; the other user's in the
  // fallback, beside a /run/user directory of its uid that is not its own
  // (the backend must not take it for the user's).
  auto roots = receiver("root", 0);
  fs::create_directories(cupsd_.run_user_root() + "/" + std::to_string(kOther));
  ::chmod((cupsd_.run_user_root() + "/" + std::to_string(kOther)).c_str(), 0700);
  auto others = fallback_receiver("other", kOther);

  const uint32_t from_root = print("relay", document("r", "root's page"), "root's");
  const uint32_t from_other = print("relay", document("o", "the other's page"), "other's", kOther);
  ASSERT_TRUE(roots->job_done(from_root)) << job_log(from_root);
  ASSERT_TRUE(others->job_done(from_other)) << job_log(from_other);
  EXPECT_TRUE(roots->of_job(from_other).empty());
  EXPECT_TRUE(others->of_job(from_root).empty());
  // (The kind 8 may come first: it is sent, and passes the posted kind 1.)
  int records = 0;
  for (const Line& l : others->of_job(from_other))
    if (l.word == "job") {
      expect_job_line(l, l["kind"], from_other, "nobody", "other's", 1, 16, "text/plain");
      ++records;
    }
  EXPECT_EQ(records, 3);
}

TEST_F(CupsBackend, JobNeverReachesARelayAnotherUserPlantedInItsUsersDirectory) {
  // Root has no /run/user directory here, so its pipes would be in the
  // fallback; the other user got there first and listens on the same name.
  add_queue("relay", "prnrelay:/jobs?wait=0");
  const string planted = cupsd_.tmp_root() + "/prnrelay-0";
  ASSERT_EQ(run({"/usr/bin/mkdir", "-m", "0700", planted}, kOther).code, 0);
  // Its application's pipes are in that directory.
  Receiver intruder(work("intruder"), "jobs", kOther, {{"PRNRELAY_RUNTIME_DIR", planted}});
  ASSERT_TRUE(intruder.ready());

  const uint32_t id = print("relay", document("secret", "root's secret page"), "secret");
  ASSERT_TRUE(log_says(id, "Backend returned status 6 (retry job later)")) << job_log(id);
  EXPECT_TRUE(error_logged(id, "the pipe directory of root is refused")) << job_log(id);
  EXPECT_EQ(read_file(work("intruder")), "ready\n");
  EXPECT_TRUE(job_is_queued("relay", id));
}

TEST_F(CupsBackend, CancelDuringATransferDeliversNoDocumentAndLeavesNothingBehind) {
  add_queue("relay", "prnrelay:/jobs?wait=120");
  // The application freezes (SIGSTOP, the whole process, its relay too) as
  // soon as its window has the job record: the backend is then mid-way
  // through the document, or waiting to start it.
  auto app = receiver("root", 0, "jobs", {"--freeze-on-job"});
  const string bytes = pattern(100u << 20, 3);
  const uint32_t id = print("relay", document("big", bytes), "cancelled");
  ASSERT_TRUE(eventually([&] { return !app->of_job(id).empty(); })) << job_log(id);
  ASSERT_FALSE(processes_of(backend()).empty());

  ASSERT_EQ(run({"/usr/bin/cancel", "relay-" + std::to_string(id)}).code, 0);
  EXPECT_TRUE(eventually([&] { return processes_of(backend()).empty(); })) << job_log(id);
  ::kill(app->pid(), SIGCONT);
  quit(*app, run_user(0));

  const vector<Line> lines = app->of_job(id);
  ASSERT_EQ(lines.size(), 1u);  // the job record, which was out before the cancel
  EXPECT_EQ(lines[0]["kind"], "1");
  EXPECT_FALSE(job_is_queued("relay", id));
  // No spool file of the backend, no pipe file of the relay.
  EXPECT_TRUE(fs::is_empty(cupsd_.tmp_root()));
  for (const auto& e : fs::recursive_directory_iterator(run_user(0)))
    EXPECT_FALSE(e.is_regular_file() || e.is_socket()) << e.path();
}

TEST_F(CupsBackend, BadJobsAndQueuesFailWithAnErrorAndSendNothing) {
  struct Case {
    string what, uri, user, error, status;
  };
  const Case cases[] = {
      {"an unknown user", "prnrelay:/jobs", "no-such-user-27",
       "the job's user 'no-such-user-27' is not known on this system", "status 5 (cancel job)"},
      {"a URI without a name", "prnrelay:/", "", "the device URI names no pipe",
       "status 4 (stop printer)"},
      {"a name longer than the system's pipes", "prnrelay:/" + string(257, 'n'), "",
       "the pipe name in the device URI is 257 characters long", "status 4 (stop printer)"},
      {"an unknown option", "prnrelay:/jobs?colour=red", "", "unknown option 'colour'",
       "status 4 (stop printer)"},
  };
  auto app = receiver("root", 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const string queue = "bad" + std::to_string(n++);
    add_queue(queue, c.uri);
    vector<string> extra;
    if (!c.user.empty()) extra = {"-U", c.user};
    const uint32_t id = print(queue, document("bad", "page"), c.what, 0, extra);
    EXPECT_TRUE(log_says(id, "Backend returned " + c.status)) << job_log(id);
    EXPECT_TRUE(error_logged(id, c.error)) << job_log(id);
  }
  quit(*app, run_user(0));
  for (const Line& l : app->lines()) EXPECT_TRUE(l.word == "ready" || l.word == "record" || l.word == "bye");
}

TEST_F(CupsBackend, BackendThatCupsRunsAsLpSaysHowToMendIt) {
  install_backend(0755);  // cupsd runs a backend others may execute as its User, lp
  add_queue("relay", "prnrelay:/jobs");
  const uint32_t id = print("relay", document("lp", "page"), "as lp");
  EXPECT_TRUE(log_says(id, "Backend returned status 4 (stop printer)")) << job_log(id);
  EXPECT_TRUE(error_logged(id, "the prnrelay backend runs as user lp, not as root")) << job_log(id);
  EXPECT_NE(job_log(id).find("chmod 0700 " + backend()), string::npos) << job_log(id);
  EXPECT_TRUE(job_is_queued("relay", id));  // kept until the backend is mended
}

// ---- the backend run by hand, as cupsd would, without cupsd ----------------

class BackendByHand : public CupsBackend {
 protected:
  Ran backend_run(const vector<string>& args, const string& stdin_path = "/dev/null") {
    vector<string> argv = {backend()};
    argv.insert(argv.end(), args.begin(), args.end());
    const string out = work("backend-out"), err = work("backend-err");
    auto child = process::Child::start(
        argv, {.stdin_path = stdin_path, .stdout_path = out, .stderr_path = err,
               .environment = {{"DEVICE_URI", "prnrelay:/jobs"}, {"CONTENT_TYPE", "application/pdf"},
                               {"PRNRELAY_BACKEND_RUN_USER", cupsd_.run_user_root()},
                               {"PRNRELAY_BACKEND_TMPDIR", cupsd_.tmp_root()}, {"PRNRELAY_RUNTIME_DIR", ""}}});
    Ran r;
    if (auto code = child.wait(std::chrono::seconds(120))) r.code = *code;
    r.out = read_file(out) + read_file(err);
    return r;
  }
};

TEST_F(BackendByHand, WithoutArgumentsPrintsItsDeviceLine) {
  const Ran r = backend_run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "direct prnrelay \"Unknown\" \"Application through prnrelay\"\n");
}

TEST_F(BackendByHand, SpoolsStandardInputAndRefusesWhatATransferCannotCarry) {
  auto app = receiver("root", 0);
  const string bytes = pattern((5u << 20) + 3, 9);
  const Ran piped = backend_run({"41", "root", "from a filter", "3", "a=b"}, document("stdin", bytes));
  EXPECT_EQ(piped.code, 0) << piped.out;
  ASSERT_TRUE(app->job_done(41));
  bool whole = false;
  for (const Line& l : app->of_job(41)) {
    if (l.word == "job") {
      EXPECT_EQ(unhex(l["type"]), "application/pdf");
    }
    whole = whole || (l.word == "document" && l["fnv1a64"] == fnv_text(bytes));
  }
  EXPECT_TRUE(whole);

  // A file of 4 GiB (sparse): one byte more than a transfer's length holds.
  const string huge = work("huge");
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
  }
  const Ran too_large = backend_run({"42", "root", "huge", "1", "", huge});
  EXPECT_EQ(too_large.code, 5) << too_large.out;
  EXPECT_NE(too_large.out.find("ERROR: the document is 4294967296 bytes"), string::npos) << too_large.out;
  quit(*app, run_user(0));
  EXPECT_TRUE(app->of_job(42).empty());
  EXPECT_TRUE(fs::is_empty(cupsd_.tmp_root()));
}

TEST(DeviceUri, TakesOnePipeNameAndTheWaitOption) {
  struct Case {
    string uri;
    bool ok;
    string name;
    uint32_t wait;
  };
  const Case cases[] = {
      {"prnrelay:/jobs", true, "jobs", cups::kDefaultWaitSeconds},
      {"prnrelay:/My%20App?wait=0", true, "My App", 0},
      {"prnrelay:/jobs?wait=86400", true, "jobs", 86400},
      {"prnrelay:/" + string(256, 'n'), true, string(256, 'n'), cups::kDefaultWaitSeconds},
      {"prnrelay:/\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9", cups::kDefaultWaitSeconds},
      {"prnrelay:/" + string(257, 'n'), false, "", 0},
      {"prnrelay:/", false, "", 0},
      {"prnrelay:", false, "", 0},
      {"prnrelay://host/jobs", false, "", 0},
      {"ipp://printer/jobs", false, "", 0},
      {"prnrelay:/a/b", false, "", 0},
      {"prnrelay:/a%5Cb", false, "", 0},
      {"prnrelay:/jobs.", false, "", 0},
      {"prnrelay:/jobs%20", false, "", 0},
      {"prnrelay:/%0a", false, "", 0},
      {"prnrelay:/%zz", false, "", 0},
      {"prnrelay:/%4", false, "", 0},
      {"prnrelay:/\xff", false, "", 0},
      {"prnrelay:/jobs?wait=86401", false, "", 0},
      {"prnrelay:/jobs?wait=", false, "", 0},
      {"prnrelay:/jobs?wait=-1", false, "", 0},
      {"prnrelay:/jobs?wait=5s", false, "", 0},
      {"prnrelay:/jobs?colour=red", false, "", 0},
  };
  for (const Case& c : cases) {
    cups::DeviceUri got;
    string error;
    EXPECT_EQ(cups::parse_device_uri(c.uri, &got, &error), c.ok) << c.uri;
    if (c.ok) {
      EXPECT_EQ(got.name, c.name) << c.uri;
      EXPECT_EQ(got.wait_seconds, c.wait) << c.uri;
    } else {
      EXPECT_FALSE(error.empty()) << c.uri;
    }
  }
}

// ---- the job record itself --------------------------------------------------

// The texts point into the record, which lives until the next call.
prnrelay_job decode(uint32_t kind, const vector<uint8_t>& payload, bool* ok) {
  static vector<uint8_t> record;
  record = {static_cast<uint8_t>(kind), 0, 0, 0};
  record.insert(record.end(), payload.begin(), payload.end());
  prnrelay_job job{};
  *ok = prnrelay_job_decode(record.data(), record.size(), &job) == 1;
  return job;
}

string text(const prnrelay_job_text& t) { return string(t.bytes, t.size); }

TEST(JobRecord, DecodesWhatTheBackendEncodesAndCutsLongTextsAtCharacterBoundaries) {
  struct Case {
    string what;
    size_t title_bytes, options_bytes;
    bool cut;
  };
  const Case cases[] = {
      {"short", 10, 100, false},
      {"title at its cap", PRNRELAY_JOB_TITLE_MAX, 100, false},
      {"title over its cap", PRNRELAY_JOB_TITLE_MAX + 7, 100, true},
      {"options fill the record", 10, PRNRELAY_PAYLOAD_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cups::Job job;
    job.id = 70000;
    job.copies = 3;
    job.document_size = 0xFFFFFFFFu;
    job.user = "alice";
    job.content_type = "application/pdf";
    // Two-byte characters, so that a cut in the middle of one would show.
    for (size_t i = 0; i < c.title_bytes / 2; ++i) job.title += "\xc3\xa9";
    job.title += string(c.title_bytes % 2, 't');
    job.options = string(c.options_bytes, 'o');
    job.options[c.options_bytes / 2] = ' ';
    const vector<uint8_t> payload = cups::encode_job_record(job);
    EXPECT_LE(payload.size(), size_t{PRNRELAY_PAYLOAD_MAX});
    bool ok = false;
    const prnrelay_job got = decode(PRNRELAY_KIND_BULK, payload, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.kind, uint32_t{PRNRELAY_KIND_BULK});
    EXPECT_EQ(got.job_id, 70000u);
    EXPECT_EQ(got.copies, 3u);
    EXPECT_EQ(got.document_size, 0xFFFFFFFFu);
    EXPECT_EQ(got.flags, c.cut ? uint32_t{PRNRELAY_JOB_CUT} : 0u);
    EXPECT_EQ(text(got.user), "alice");
    EXPECT_EQ(text(got.content_type), "application/pdf");
    EXPECT_EQ(job.title.compare(0, got.title.size, text(got.title)), 0);
    EXPECT_EQ(job.options.compare(0, got.options.size, text(got.options)), 0);
    EXPECT_LE(got.title.size, uint32_t{PRNRELAY_JOB_TITLE_MAX});
    // Whole characters only: a cut title has an even number of bytes here.
    if (got.title.size != job.title.size()) {
      EXPECT_EQ(got.title.size % 2, 0u);
    }
  }
}

TEST(JobRecord, DecoderRefusesRecordsThatAreNotJobRecordsOrAreCutShort) {
  cups::Job job;
  job.id = 5;
  job.user = "bob";
  job.title = "t";
  const vector<uint8_t> good = cups::encode_job_record(job);
  bool ok = false;
  decode(1, good, &ok);
  ASSERT_TRUE(ok);
  // Every shorter record, and one with a byte too many.
  for (size_t size = 0; size < good.size(); ++size) {
    decode(1, vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(size)), &ok);
    EXPECT_FALSE(ok) << size;
  }
  vector<uint8_t> longer = good;
  longer.push_back(0);
  decode(1, longer, &ok);
  EXPECT_FALSE(ok);
  // Another magic, another version, a text length past the end.
  for (size_t at : {size_t{0}, size_t{4}, size_t{PRNRELAY_JOB_FIXED_SIZE}}) {
    vector<uint8_t> bad = good;
    bad[at] ^= 0x40;
    decode(1, bad, &ok);
    EXPECT_FALSE(ok) << at;
  }
  prnrelay_job out;
  EXPECT_EQ(prnrelay_job_decode(nullptr, 100, &out), 0);
}

}  // namespace
}  // namespace prn::test
