// prnrelay: the relay, device-mode records and printer settings from the
// command line.
#include "demo.h"
#include "tool.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>

namespace {

using namespace prn::tool;

bool is_number(const std::string& a) {
  size_t i = a[0] == '-' ? 1 : 0;
  if (i == a.size()) return false;
  for (; i < a.size(); ++i)
    if (a[i] < '0' || a[i] > '9') return false;
  return true;
}

size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

const CLI::Option* find_option(const CLI::App& command, const std::string& name) {
  for (const CLI::Option* o : command.get_options()) {
    if (name.rfind("--", 0) == 0 ? o->check_lname(name.substr(2)) : o->check_sname(name.substr(1))) return o;
  }
  return nullptr;
}

// "; did you mean --kind?" for a near miss among the command's options.
std::string suggestion(const CLI::App& command, const std::string& name) {
  const std::string bare = name.substr(name.find_first_not_of('-'));
  for (const CLI::Option* o : command.get_options())
    for (const std::string& l : o->get_lnames())
      if (distance(bare, l) <= 2 || (bare.size() == 1 && l[0] == bare[0])) return " (did you mean --" + l + "?)";
  return "";
}

// CLI11 checks for missing arguments before it looks for unknown ones, so a
// mistyped option would be reported as a missing one ("--kind is
// required") or as a missing command. Finds the first argument that looks
// like an option and that the command it belongs to does not know.
std::string unknown_option(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* command = &app;
  const CLI::Option* wants_value = nullptr;  // the option before, when it takes a value
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    const CLI::Option* takes = wants_value;
    wants_value = nullptr;
    if (a.size() < 2 || a[0] != '-' || is_number(a)) {
      if (takes) continue;
      for (const CLI::App* sub : command->get_subcommands({}))
        if (sub->get_name() == a) command = sub;
      continue;
    }
    const std::string name = a.substr(0, a.find('='));
    const CLI::Option* o = find_option(*command, name);
    if (!o) {
      std::string hint = suggestion(*command, name);
      if (hint.empty()) {
        hint = takes ? "; a value that starts with - is written --" + takes->get_lnames().front() + "=" + a
                     : "; put -- before values that start with -";
      }
      std::string where;
      for (const CLI::App* c = command; c != &app; c = c->get_parent()) where = c->get_name() + " " + where;
      if (!where.empty()) where.back() = ':', where += ' ';
      return where + "unknown option " + name + hint;
    }
    if (o->get_type_size_max() > 0 && name.size() == a.size()) wants_value = o;
  }
  return "";
}

// Output that never reached its file is a failure, whatever the command
// did: a full disk or a closed pipe must not look like success.
int finish(int code) {
  // Help and version come through std::cout; an earlier failed write
  // leaves only the error flag, and its reason is gone by now.
  std::cout.flush();
  const bool earlier = std::ferror(stdout) || std::cout.fail();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  int e = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (!closed && !e) e = errno;
  if (!earlier && flushed && closed) return code;
  const std::string why = !earlier && e ? std::strerror(e) : "standard output could not be written";
  std::fprintf(stderr, "prnrelay: write error: %s\n", why.c_str());
  return code ? code : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace prn::tool;
  CLI::App app{"prnrelay: the named-pipe relay between the printer drivers and an application,\n"
               "device-mode records and per-printer settings.",
               "prnrelay"};
  // Both legs parse alike: "/sites/docs" is a value, not a Windows-style option.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "prnrelay " PRN_TOOL_VERSION);
  app.require_subcommand(1);
  app.footer(
      std::string("Exit codes: 0 success, 1 the operation failed, 2 the command line was wrong,\n") +
      "130 listen ended by Ctrl-C (143 by SIGTERM). Numbers are decimal (010 is ten).\n"
      "Every command has its own --help with examples.\n\n"
      "Examples:\n"
      "  prnrelay listen jobs                          # in one terminal\n"
      "  prnrelay send jobs --kind 4 --payload done    # in another\n"
      "  prnrelay stop jobs\n"
      "  prnrelay devmode new printer.dm && prnrelay devmode set printer.dm ValueA1 3\n"
      "  prnrelay settings list --printer \"PDF Printer\"\n"
      "  prnrelay demo\n\n" +
      where_things_live() + "--json output is JSON Lines: one object per line.");

  int result = kOk;
  add_relay_commands(app, result);
  add_devmode_commands(app, result);
  add_settings_commands(app, result);
  std::vector<std::string> args = utf8_arguments(argc, argv);
  auto* demo = app.add_subcommand("demo", "The relay end to end: a window and a driver-side process, every kind");
  demo->footer("Runs the same demonstration as ./run demo.\n\nExample:\n  prnrelay demo");
  demo->callback([&] { result = prn_demo_main(argc, argv); });

  // CLI11 would only say that a command is required.
  if (args.size() > 1 && !args[1].empty() && args[1][0] != '-') {
    std::string names;
    bool known = false;
    for (const CLI::App* c : app.get_subcommands({})) {
      known = known || c->get_name() == args[1];
      names += (names.empty() ? "" : ", ") + c->get_name();
    }
    if (!known) return usage("unknown command " + args[1] + "; the commands are " + names);
  }

  if (std::string unknown = unknown_option(app, args); !unknown.empty()) return usage(unknown);

  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp& e) {
    return finish(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return finish(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return finish(app.exit(e));
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  return finish(result);
}
