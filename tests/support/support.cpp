/*
 * Helpers the suites share: text conversion, unique names, bounded waits, child processes and
 * resource snapshots. Latch and Watchdog each guard their state with their own mutex, and Watchdog
 * checks its deadline on a thread of its own. Wide strings reach a peer through arg() and come
 * back through warg(), so the two must stay exact inverses.
 */
#include "support/support.h"

#include "tools/common/utf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace prn::test {

wstring W(const std::string& utf8) { return utf::to_utf16(utf8); }

std::string U8(const WCHAR* text) {
  if (!text) return {};
  size_t n = 0;
  while (text[n]) n++;
  return utf::to_utf8(text, n);
}

namespace {
// Atomic, so that threads asking for names at the same time still get different numbers.
std::atomic<int> g_counter{0};
}

wstring unique_name(const std::string& prefix) {
  return W(prefix + "-" + std::to_string(process::self_id()) + "-" + std::to_string(++g_counter));
}

wstring unique_pipe_name(const std::string& tag) {
  return W("\\\\.\\pipe\\prnt-") + unique_name(tag);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One last look: the condition may have come true since the check above.
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Latch::count_down() {
  std::lock_guard lock(mutex_);
  // Calls beyond zero are ignored; going negative would leave wait() without its count of zero.
  if (count_ > 0 && --count_ == 0) zero_.notify_all();
}

bool Latch::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

// thread_ is declared last, so the mutex, flags and deadline exist before watch() uses them.
Watchdog::Watchdog(int seconds) : seconds_(seconds), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::start(const std::string& name) {
  std::lock_guard lock(mutex_);
  name_ = name;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
  running_ = true;
}

void Watchdog::finish() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (running_ && std::chrono::steady_clock::now() > deadline_) {
      std::fflush(stdout);
      std::fprintf(stderr, "\n*** %s hung for more than %d s; aborting\n", name_.c_str(), seconds_);
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers, which could block on the very hang being
      // reported; hence the explicit flushes.
      std::_Exit(3);
    }
    // start() and finish() do not notify, so a hang is noticed up to about half a second late.
    cv_.wait_for(lock, std::chrono::milliseconds(500));
  }
}

Process Process::start_self(const std::vector<std::string>& args) {
  std::vector<std::string> argv{process::self_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p;
  p.child_ = process::Child::start(argv);
  return p;
}

Process Process::start_peer(const std::string& name, const std::vector<std::string>& args) {
  Process p;
  p.child_ = peer::start(name, args);
  return p;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (!child_.valid()) return -1;
  if (std::optional<int> code = child_.wait(timeout)) return *code;
  // A time-out and an invalid child both give -1; only the time-out has something to kill.
  child_.kill();
  return -1;
}

int run_peer(const std::string& peer, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout) {
  Process p = Process::start_peer(peer, args);
  return p.wait(timeout);
}

// Wide text travels to peers as hex of its code units: no quoting or code-page
// questions on either leg.
std::string arg(const wstring& text) {
  // Four digits per unit, highest first: "A" becomes "w0041". The leading w keeps even empty text
  // a non-empty argument.
  static const char* digits = "0123456789abcdef";
  std::string out = "w";
  for (WCHAR c : text)
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(static_cast<uint16_t>(c) >> shift) & 15];
  return out;
}

wstring warg(const char* text) {
  wstring out;
  if (!text || text[0] != 'w') return out;
  // Stops at the first incomplete group of four, so the copy below never reads past the
  // terminator.
  for (size_t i = 1; text[i] && text[i + 1] && text[i + 2] && text[i + 3]; i += 4) {
    uint16_t v = static_cast<uint16_t>(std::strtoul(std::string(text + i, 4).c_str(), nullptr, 16));
    out.push_back(static_cast<WCHAR>(v));
  }
  return out;
}

OpenResources OpenResources::now() {
  using os::Resource;
  return {os::seam::open(Resource::handle), os::seam::open(Resource::global_block),
          os::seam::open(Resource::heap_block), os::seam::open(Resource::key)};
}

void PrintTo(const OpenResources& r, std::ostream* os) {
  *os << "{handles " << r.handles << ", global blocks " << r.global_blocks << ", heap blocks "
      << r.heap_blocks << ", keys " << r.keys << "}";
}

}  // namespace prn::test
