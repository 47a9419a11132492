// A pipe name's shared state: which of its instances listen, are claimed by
// a client on its way in, or are busy, and the futex on which
// WaitNamedPipeW sleeps. It lives in a sealed memfd of the process that owns
// the name, which nobody can shrink under a mapping; the name's lock file in
// the runtime directory says where (the owner's pid and the descriptor,
// which a client of the same user opens through /proc). The owner holds an
// flock on that file, so a file left by a dead process is told from a live
// one. The state is mapped by the owner and by every client that looks the
// name up. No process answers for the name: clients read and claim the state
// themselves.
//
// Each instance has a slot, one 64-bit word: state, generation, claimant.
//
//   state      who moves it on, and to what
//   ---------  -----------------------------------------------------------
//   free       the owner's CreateNamedPipeW: listening (generation + 1)
//   listening  a client's CreateFileW claims it (compare-exchange): claimed,
//              with the client's pid. The owner's CloseHandle: free.
//   claimed    the owner accepts the client's hello for this generation:
//              busy. The client fails to connect, or a waiter or a client
//              that finds no instance listening finds the claimant's process
//              gone: listening. CloseHandle: free.
//   busy       connected or disconnected; ConnectNamedPipe after
//              DisconnectNamedPipe: listening (generation + 1). CloseHandle:
//              free.
//
// A client that claimed slot k connects to the socket "<stem>.<k>" that the
// instance listens on, and sends a Hello (pipe_link.h) naming the name's incarnation, the
// slot and its generation with the connection's shared page. The server
// takes only a hello that matches its claimed slot, so a client that raced a
// close or a new owner of the name cannot be joined to the wrong instance.
//
// Every change that can let a waiter go (a slot becomes listening, the name
// goes) bumps `changes` and wakes sleepers when any are counted: one per
// instance that listens (waking them all would send all but one back to
// waiting, under many clients), all when the name goes. A woken waiter that
// does not connect holds no one up for long: sleepers look again every
// 50 ms.
#pragma once

#include "owned.h"
#include "pipe_link.h"
#include "pipe_name.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace prn::posix {

constexpr uint32_t kInstanceSlots = 255;  // PIPE_UNLIMITED_INSTANCES

enum SlotState : uint32_t { kSlotFree = 0, kSlotListening = 1, kSlotClaimed = 2, kSlotBusy = 3 };

inline uint64_t slot_word(SlotState s, uint32_t generation, pid_t claimant) {
  return uint64_t{s} | (uint64_t{generation & 0xffffffu} << 8) | (uint64_t{static_cast<uint32_t>(claimant)} << 32);
}
inline SlotState slot_state(uint64_t w) { return static_cast<SlotState>(w & 0xff); }
inline uint32_t slot_generation(uint64_t w) { return static_cast<uint32_t>(w >> 8) & 0xffffffu; }
inline pid_t slot_claimant(uint64_t w) { return static_cast<pid_t>(w >> 32); }

struct InstanceSlot {
  std::atomic<uint64_t> word;
  uint32_t in_size, out_size;  // the instance's buffers: the quotas of client and server writes
};

struct NameState {
  uint32_t magic;
  uint32_t open_mode;  // PIPE_ACCESS_* of every instance
  uint32_t message_type;
  uint32_t default_timeout;
  uint64_t incarnation;  // random per owner: hellos for another owner are refused
  int32_t owner;         // pid
  uint32_t chars;
  WCHAR folded[kMaxPipeNameChars];
  std::atomic<uint32_t> live;     // 0 once the owner has given the name up
  std::atomic<uint32_t> changes;  // futex word of waiters
  std::atomic<uint32_t> waiters;  // threads asleep on `changes`
  std::atomic<uint32_t> slots_used;
  InstanceSlot slots[kInstanceSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the state is shared between processes");

// Bumps `changes`, waking up to `how_many` of its sleepers.
void notify_waiters(NameState& s, int how_many = 1);

// ---- the owner's side -------------------------------------------------------

struct NameParams {
  uint32_t open_mode, message_type, default_timeout;
};

// The name as held by the process whose instances it has.
class OwnedName {
 public:
  // Claims the name in `dir`: ERROR_ACCESS_DENIED when another live process
  // holds it or the file there is not ours; a file left by a dead owner is
  // replaced.
  static DWORD claim(const std::string& dir, const PipeName& name, const NameParams& params,
                     std::shared_ptr<OwnedName>* out);
  // Gives the name up: waiters and cached clients see it gone. The state
  // stays mapped for this process until the last user lets go.
  void give_up();
  ~OwnedName();
  OwnedName(const OwnedName&) = delete;
  OwnedName& operator=(const OwnedName&) = delete;

  NameState& state() const { return *state_.get().as<NameState>(); }
  // A slot no instance uses, or -1.
  int free_slot() const;
  // The socket an instance in `slot` listens on; empty with *error set.
  unique_fd listen(int slot, DWORD* error);
  void unlink_socket(int slot);
  void set_listening(int slot, uint32_t in_size, uint32_t out_size);
  void set_listening_again(int slot);
  void set_free(int slot);
  // The hello's claim of `slot` is the current one: the slot is busy now.
  bool take_claim(int slot, uint32_t generation);
  // The claimant never came through: others may have the instance.
  void drop_claim(int slot, uint32_t generation);

 private:
  OwnedName() = default;
  std::string dir_, stem_, lock_path_;
  unique_mapping state_;
  unique_fd state_fd_;  // the memfd: clients open it through /proc while we hold it
  unique_fd lock_fd_;
  bool given_up_ = false;
};

// ---- the client's side ------------------------------------------------------

// The state of a live name, mapped; shared by the calls that use it.
class NameView {
 public:
  NameState& state() const { return *state_.get().as<NameState>(); }
  // The name is still served by the owner this view was made for.
  bool current() const;

 private:
  friend std::shared_ptr<NameView> find_name(const std::string&, const PipeName&, DWORD*);
  unique_mapping state_;
};

// The name's state, from a cache of mapped names (checked live on each
// use), or null with ERROR_FILE_NOT_FOUND (ERROR_ACCESS_DENIED for a file
// that is not ours, ERROR_FILE_CORRUPT for one that holds no lock record).
std::shared_ptr<NameView> find_name(const std::string& dir, const PipeName& name, DWORD* error);
// The cached mapping is of no use any more (its owner is gone).
void forget_name(const std::string& dir, const PipeName& name);

// Claims a listening instance for this process: its slot and generation, or
// -1 when none listens.
int claim_instance(NameState& s, uint32_t* generation);
// Claims whose process died before it connected go back to listening; true
// when there was any.
bool reclaim_dead_claims(NameState& s);
// Gives back a claim whose connection failed.
void release_claim(NameState& s, int slot, uint32_t generation);
// Connects to the socket of the instance in `slot`; empty with errno.
unique_fd connect_instance(const std::string& dir, const PipeName& name, int slot);
// WaitNamedPipeW: 0 once an instance listens, else the error.
DWORD wait_for_instance(const std::string& dir, const PipeName& name, DWORD timeout);

// This process's id, kept (getpid is a system call), right after fork too.
pid_t self_pid();

}  // namespace prn::posix
