// Helper roles of the same executable: a test suite or the benchmark program
// runs itself again as "<exe> --prn-peer=NAME args..." to be the other side
// of a cross-process case. Register a role at namespace scope:
//
//   PRN_PEER(pipe_client) { ... return 0; }     // argc/argv hold the args
//
// and let main() hand over to it first: if (auto code = peer::run(argc, argv)) return *code;
#pragma once

#include "tools/common/process.h"

#include <optional>
#include <string>
#include <vector>

namespace prn::peer {

using Main = int (*)(int argc, char** argv);

struct Registration {
  Registration(const char* name, Main main);
};

// When argv[1] is "--prn-peer=NAME", runs that peer with the arguments after
// it and gives its exit code; a name that no peer has gives 125 and a line
// on stderr. Nothing when argv names no peer.
std::optional<int> run(int argc, char** argv);

// The command line that runs this executable as the named peer.
std::vector<std::string> command(const std::string& name, const std::vector<std::string>& args = {});
inline process::Child start(const std::string& name, const std::vector<std::string>& args = {},
                            const process::Options& options = {}) {
  return process::Child::start(command(name, args), options);
}

}  // namespace prn::peer

#define PRN_PEER(name)                                                                \
  static int prn_peer_##name(int argc, char** argv);                                  \
  static const ::prn::peer::Registration prn_peer_registration_##name(#name, prn_peer_##name); \
  static int prn_peer_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
