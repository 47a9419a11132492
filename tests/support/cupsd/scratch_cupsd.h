// A cupsd of its own for a test or a benchmark: every directory below a
// fresh folder, a Unix socket there, no browsing, the prnrelay backend in
// its ServerBin. Clients reach it through CUPS_SERVER (run() sets it).
// Native only, and as root, as CUPS runs backends as root.
#pragma once

#include "tools/common/process.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prn::test {

class ScratchCupsd {
 public:
  struct Ran {
    int code = -1;
    std::string out;  // stdout and stderr together
  };

  ScratchCupsd() = default;
  ScratchCupsd(const ScratchCupsd&) = delete;
  ScratchCupsd& operator=(const ScratchCupsd&) = delete;
  // Ends cupsd by its pid and removes the folder.
  ~ScratchCupsd();

  // Makes the folder, installs the backend from backend_path with the mode,
  // starts cupsd and waits until it answers. False, with what went wrong
  // (cupsd's own words among it), when it could not.
  bool start(const std::string& backend_path, mode_t backend_mode, std::string* why);

  const std::string& root() const { return root_; }
  std::string socket() const { return root_ + "/cups.sock"; }
  std::string backend() const { return root_ + "/bin/backend/prnrelay"; }
  // A file below root()/work, a folder every user may read.
  std::string work(const std::string& name) const { return root_ + "/work/" + name; }
  // The directory the backend takes for a user's /run/user/UID.
  std::string run_user_root() const { return root_ + "/run/user"; }
  // The directory the backend takes for /tmp (mode 1777).
  std::string tmp_root() const { return root_ + "/tmp"; }

  void install_backend(const std::string& backend_path, mode_t mode) const;

  // A command as a client of this cupsd, as root or, through setpriv,
  // another user. Ended after two minutes.
  Ran run(std::vector<std::string> argv, uid_t uid = 0);

  // lpadmin -p NAME -E -v URI.
  bool add_queue(const std::string& name, const std::string& uri, std::string* why);
  // lp -d QUEUE -t TITLE EXTRA... FILE; the job's id, 0 when lp failed.
  uint32_t print(const std::string& queue, const std::string& file, const std::string& title, uid_t uid = 0,
                 const std::vector<std::string>& extra = {}, std::string* out = nullptr);

  // cupsd's log (LogLevel debug): every line, or those of one job.
  std::string log(uint32_t job = 0) const;

 private:
  std::string root_;
  process::Child cupsd_;
  int commands_ = 0;
};

// setpriv's command line that runs the rest as uid (and the group of that
// number), with no supplementary groups.
std::vector<std::string> as_user(uid_t uid);

}  // namespace prn::test
