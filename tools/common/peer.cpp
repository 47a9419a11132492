/*
 * Lets one executable play several roles, chosen by a flag in its first argument. Registration
 * objects fill a name-to-function map, run() looks the name up there, and command() builds the
 * matching command line.
 */
#include "tools/common/peer.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace prn::peer {
namespace {

constexpr char kFlag[] = "--prn-peer=";

// Filled by the registrations' constructors, before main.
std::map<std::string, Main>& registry() {
  // Local to the function so that it exists when the first registration needs it, whatever order
  // the source files are initialised in.
  static std::map<std::string, Main> peers;
  return peers;
}

}  // namespace

Registration::Registration(const char* name, Main main) { registry()[name] = main; }

std::optional<int> run(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return std::nullopt;
  const char* name = argv[1] + sizeof kFlag - 1;
  const auto it = registry().find(name);
  if (it == registry().end()) {
    std::fprintf(stderr, "no peer named %s\n", name);
    return 125;
  }
  // The peer's argv[0] is its first own argument, not a program name.
  return it->second(argc - 2, argv + 2);
}

std::vector<std::string> command(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{process::self_program(), kFlag + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace prn::peer
