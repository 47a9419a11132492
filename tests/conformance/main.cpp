// Runs the areas and compares their lines with expected/<area>.txt.
//
//   conformance [--area NAME]... [--expected DIR]   compare (default)
//   conformance --print [--area NAME]...      the lines, as an expected file holds them
//   conformance --update --expected DIR       rewrite the expected files (Windows leg only)
//   conformance --child AREA.MODE args...     the peer process of a cross-process case
#include "conformance/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#ifndef PRN_CONFORMANCE_LEG
#error "the build names the leg: windows or native"
#endif
#ifndef PRN_CONFORMANCE_EXPECTED
#error "the build names the directory of the expected files"
#endif

namespace prn::conformance {
namespace {

constexpr const char* kLeg = PRN_CONFORMANCE_LEG;
constexpr int kCaseHangSeconds = 120;

// ---- the expected files --------------------------------------------------------
// "key: value", then optional markings " # windows: <value> -- <reason>" or
// " # native: <value> -- <reason>". Lines starting with '#' are comments.
struct Expected {
  std::string value;
  std::string native;      // the value accepted instead on the native leg, if marked
  std::string markings;    // as written, carried over by --update
  // Kept apart from the value, so that an empty native value still counts as marked.
  bool native_marked = false;
};

// Also strips a carriage return, so files with CRLF line ends read the same.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

struct ExpectedFile {
  bool found = false;
  std::vector<std::string> header;  // leading comment lines
  // Keys in file order, which the sorted map loses; used to report absent lines in that order.
  std::vector<std::string> order;
  std::map<std::string, Expected> lines;
  std::vector<std::string> problems;
};

// Malformed lines are recorded in problems and reading goes on, so one run shows them all. A file
// that cannot be opened comes back with found still false.
ExpectedFile read_expected(const std::string& path) {
  ExpectedFile file;
  std::ifstream in(path);
  if (!in) return file;
  file.found = true;
  std::string raw;
  int number = 0;
  bool in_header = true;
  while (std::getline(in, raw)) {
    number++;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      // Blank lines and comments are kept only up to the first other line; later ones are skipped.
      if (in_header) file.header.push_back(raw);
      continue;
    }
    in_header = false;
    // The first ": " splits the line, so a value may contain more of them: "a.b: h=1 set: r=1" has
    // the key "a.b" and the value "h=1 set: r=1".
    size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      file.problems.push_back(path + ":" + std::to_string(number) + ": no \"key: value\"");
      continue;
    }
    std::string key = line.substr(0, colon);
    std::string rest = line.substr(colon + 2);
    Expected e;
    size_t mark = rest.find(" # ");
    e.value = trim(rest.substr(0, mark));
    if (mark != std::string::npos) {
      e.markings = trim(rest.substr(mark));
      // Each turn handles one marking, from just after its " # " up to the next. In "w=timeout #
      // native: w=signaled -- why", mark is 9 and the piece is "native: w=signaled -- why"; its
      // reason starts at 18, so the 11 characters from 7 on, trimmed, give "w=signaled".
      for (size_t at = mark; at != std::string::npos;) {
        size_t next = rest.find(" # ", at + 3);
        std::string one = trim(rest.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        size_t reason = one.find(" -- ");
        if (reason == std::string::npos) {
          file.problems.push_back(path + ":" + std::to_string(number) + ": a marking needs \" -- <reason>\"");
        } else if (one.rfind("native:", 0) == 0) {
          e.native_marked = true;
          e.native = trim(one.substr(7, reason - 7));
        } else if (one.rfind("windows:", 0) != 0) {
          // A windows: marking passes this check but its value is not stored separately; it lives
          // on only in the markings text.
          file.problems.push_back(path + ":" + std::to_string(number) + ": markings are windows: or native:");
        }
        at = next;
      }
    }
    // A repeated key is a problem, and its last value replaces the earlier one.
    if (file.lines.count(key)) file.problems.push_back(path + ":" + std::to_string(number) + ": " + key + " twice");
    file.order.push_back(key);
    file.lines[key] = e;
  }
  return file;
}

// Runs the cases in their listed order and returns the lines they reported. The key must be set
// before the case runs, because report prefixes its lines with it.
std::vector<detail::Line> run_area(const Area& area, test::Watchdog& watchdog) {
  test::sys::begin_isolation(std::string("conformance.") + area.name);
  for (const Case& c : area.cases) {
    std::string key = std::string(area.name) + "." + c.name;
    watchdog.start(key);
    detail::begin_case(key);
    // Clears what an earlier case left, so a last error printed by this one does not depend on its
    // neighbours.
    SetLastError(0);
    c.run();
    watchdog.finish();
  }
  test::sys::end_isolation();
  return detail::take_lines();
}

// ---- modes ---------------------------------------------------------------------
struct Options {
  std::vector<std::string> areas;
  std::string expected = PRN_CONFORMANCE_EXPECTED;
  bool print = false;
  bool update = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: conformance [--area NAME]... [--expected DIR] [--print | --update]\n"
               "       conformance --child AREA.MODE args...\n");
  return 2;
}

// Here argv[0] is AREA.MODE and the rest belongs to the child. For "events.setter NAME 2" the
// setter receives two arguments, with NAME as its argv[0].
int run_child(int argc, char** argv) {
  std::string mode = argv[0];
  for (const Area& area : detail::areas())
    for (const ChildMode& child : area.children)
      if (mode == std::string(area.name) + "." + child.name) return child.run(argc - 1, argv + 1);
  std::fprintf(stderr, "no child mode %s\n", mode.c_str());
  // Differs from the codes the event children return themselves (0, 1, 2 and 10), so a mistyped
  // mode can be told apart.
  return 125;
}

std::string expected_path(const Options& o, const Area& area) { return o.expected + "/" + area.name + ".txt"; }

// Rewrites one area's file from this run, keeping its header and the
// markings of every line that is still there.
bool update_file(const Options& o, const Area& area, const std::vector<detail::Line>& got) {
  // Must come before the output stream is opened, since truncation would wipe the header and
  // markings to be carried over.
  ExpectedFile old = read_expected(expected_path(o, area));
  std::ofstream out(expected_path(o, area), std::ios::trunc | std::ios::binary);  // LF on both legs
  if (!out) return false;
  if (old.header.empty())
    out << "# " << area.name << ": the lines Wine gives. Format and markings: docs/conformance.md\n";
  for (const std::string& h : old.header) out << h << "\n";
  for (const detail::Line& l : got) {
    out << l.key << ": " << l.value;
    auto it = old.lines.find(l.key);
    // The markings text begins with its own '#', so with the spaces before it the reader finds " #
    // " again and trims the extra blanks off the value.
    if (it != old.lines.end() && !it->second.markings.empty()) out << "   " << it->second.markings;
    out << "\n";
  }
  return static_cast<bool>(out);
}

struct Tally {
  int passed = 0, failed = 0;
};

// Adds one pass or failure per produced line, plus a failure for each bad line in the file and
// each expected key the run did not produce.
void compare_area(const Options& o, const Area& area, const std::vector<detail::Line>& got, Tally& tally) {
  ExpectedFile file = read_expected(expected_path(o, area));
  if (!file.found) {
    std::printf("MISSING FILE %s\n", expected_path(o, area).c_str());
    // Without a file, every line the area produced counts as failed.
    tally.failed += static_cast<int>(got.size());
    return;
  }
  for (const std::string& p : file.problems) {
    std::printf("BAD LINE %s\n", p.c_str());
    tally.failed++;
  }
  const bool native = std::strcmp(kLeg, "native") == 0;
  auto differs = [&](const std::string& key, const std::string& what) {
    std::printf("DIFF %s\n%s", key.c_str(), what.c_str());
    tally.failed++;
  };
  std::set<std::string> seen;
  for (const detail::Line& l : got) {
    // Recorded before the lookup; the last loop uses this set to find expected keys that were not
    // produced.
    seen.insert(l.key);
    auto it = file.lines.find(l.key);
    if (it == file.lines.end()) {
      differs(l.key, "  expected: (no such line)\n  got:      " + l.value + "\n");
      continue;
    }
    const Expected& e = it->second;
    // A native marking replaces the main value instead of adding an alternative: on that leg the
    // unmarked value then fails.
    const std::string& want = native && e.native_marked ? e.native : e.value;
    if (l.value == want) {
      tally.passed++;
      continue;
    }
    std::string marks = e.markings.empty() ? "" : "   " + e.markings;
    differs(l.key, "  expected: " + want + marks + "\n  got:      " + l.value + "\n");
  }
  for (const std::string& key : file.order)
    if (!seen.count(key)) differs(key, "  expected: " + file.lines[key].value + "\n  got:      (no such line)\n");
}

int run_all(const Options& o) {
  std::vector<Area> chosen;
  for (const Area& a : detail::areas())
    if (o.areas.empty() || std::find(o.areas.begin(), o.areas.end(), a.name) != o.areas.end()) chosen.push_back(a);
  // Each requested name should match an area, so asking for two and finding one stops here. The
  // minimum of 1 also rejects a run in which no area is registered.
  if (chosen.size() < std::max<size_t>(o.areas.size(), 1)) {
    std::fprintf(stderr, "unknown area among those asked for\n");
    return 2;
  }
  // Registration order across source files is not fixed by the language, so sorting by name keeps
  // the output stable.
  std::sort(chosen.begin(), chosen.end(),
            [](const Area& a, const Area& b) { return std::strcmp(a.name, b.name) < 0; });
  if (o.update && std::strcmp(kLeg, "windows") != 0) {
    std::fprintf(stderr, "the expected files are made under Wine, not on the %s leg\n", kLeg);
    return 2;
  }
  test::Watchdog watchdog(kCaseHangSeconds);  // a hung case ends the run with its name
  Tally tally;
  for (const Area& area : chosen) {
    std::vector<detail::Line> got = run_area(area, watchdog);
    // Printing takes precedence when both --print and --update are given, and then no file is
    // written.
    if (o.print) {
      for (const detail::Line& l : got) std::printf("%s: %s\n", l.key.c_str(), l.value.c_str());
    } else if (o.update) {
      if (!update_file(o, area, got)) {
        std::fprintf(stderr, "cannot write %s\n", expected_path(o, area).c_str());
        return 1;
      }
      std::printf("%s: %zu lines\n", expected_path(o, area).c_str(), got.size());
    } else {
      compare_area(o, area, got, tally);
    }
    // Flushed after each area, so finished results are already out if the watchdog ends the
    // process in a later one.
    std::fflush(stdout);
  }
  if (o.print || o.update) return 0;
  std::printf("%d passed, %d failed\n", tally.passed, tally.failed);
  std::fflush(stdout);
  // Exit codes are 0 when all matched, 1 for differences or an unwritable file, and 2 for wrong
  // usage.
  return tally.failed ? 1 : 0;
}

}  // namespace
}  // namespace prn::conformance

int main(int argc, char** argv) {
  using namespace prn::conformance;
  // Handled before option parsing, so a child's own arguments are never read as options. Skipping
  // two entries makes AREA.MODE the first one run_child sees.
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return run_child(argc - 2, argv + 2);
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the following argument as the option's value and advances i past it, so the loop does
    // not read it as an option. With nothing left it prints the usage and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--area") o.areas.push_back(value());
    else if (a == "--expected") o.expected = value();
    else if (a == "--print") o.print = true;
    else if (a == "--update") o.update = true;
    else return usage();
  }
  return run_all(o);
}
