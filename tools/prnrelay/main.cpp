// prnrelay: the relay, device-mode records and printer settings from the
// command line.
#include "demo.h"
#include "tool.h"

#include <CLI/CLI.hpp>

#include <cstdio>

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
      "Exit codes: 0 success, 1 the operation failed, 2 the command line was wrong,\n"
      "130 listen ended by Ctrl-C. Numbers are decimal (010 is ten).\n"
      "Every command has its own --help with examples.\n\n"
      "Examples:\n"
      "  prnrelay listen jobs                          # in one terminal\n"
      "  prnrelay send jobs --kind 4 --payload done    # in another\n"
      "  prnrelay stop jobs\n"
      "  prnrelay devmode new printer.dm && prnrelay devmode set printer.dm ValueA1 3\n"
      "  prnrelay settings list --printer \"PDF Printer\"\n"
      "  prnrelay demo");

  // The command callbacks hold this by reference and write it while app.parse runs, so it must
  // outlive the parse.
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
    // The empty filter makes CLI11 return every registered subcommand; without an argument it
    // would return the parsed ones, and none are parsed yet.
    for (const CLI::App* c : app.get_subcommands({})) {
      known = known || c->get_name() == args[1];
      names += (names.empty() ? "" : ", ") + c->get_name();
    }
    if (!known) return usage("unknown command " + args[1] + "; the commands are " + names);
  }

  // These pointers borrow the strings in args, which must not change until the parse is over.
  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers have to come first; otherwise --help would end in usage as a command-line mistake.
  // app.exit prints the requested text and returns 0.
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  std::fflush(stdout);
  return result;
}
