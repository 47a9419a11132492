// What the commands of the prnrelay tool share: exit codes, error lines,
// text conversions and the few services that differ between the two legs.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace prn::tool {

using wstring = std::basic_string<WCHAR>;
using Bytes = std::vector<uint8_t>;

// Exit codes: the operation worked, it failed, or the command line was wrong.
enum Exit : int { kOk = 0, kFailed = 1, kUsage = 2 };

// "prnrelay: <what>" on stderr; returns kFailed.
int fail(const std::string& what);
// "prnrelay: <what>: error N: <system text>" for a Win32 error code.
int fail_system(const std::string& what, DWORD error);
// "prnrelay: <what>" plus a hint to --help; returns kUsage.
int usage(const std::string& what);

// UTF-8 and UTF-16 (with surrogate pairs); bad input becomes U+FFFD.
wstring widen(const std::string& utf8);
std::string narrow(const WCHAR* text, size_t units);
inline std::string narrow(const wstring& text) { return narrow(text.data(), text.size()); }

// Whole files, for payloads, requests, replies and bulk data.
bool read_file(const std::string& path, Bytes& out, std::string& error);
// Writes through a temporary file beside the target and renames it over, so
// a failure leaves the old file (or none) rather than half a new one.
bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error);

// A short, readable view of some bytes: quoted text when they read as
// printable UTF-8 or ASCII UTF-16, else the first bytes in hex.
std::string preview(const uint8_t* data, size_t size, size_t limit = 48);
std::string hex(const uint8_t* data, size_t size);
uint32_t fnv1a(const uint8_t* data, size_t size);

// ---- The leg's own services (system.cpp) ------------------------------------
// The system's text for an error code, one line, no trailing period space.
std::string error_text(DWORD error);
bool stderr_is_terminal();
// Runs `stop` once, on a thread of its own, when the user presses Ctrl-C or the
// process is asked to terminate. Call before any other thread starts.
void on_interrupt(void (*stop)());
// The command line as UTF-8 (Windows hands main() the ANSI code page); on
// Windows it also sets the console to show UTF-8 output.
std::vector<std::string> utf8_arguments(int argc, char** argv);
int process_id();

// What is wrong with the store the settings live in, where the leg keeps one
// of its own (the native registry store); on Windows the registry is the
// system's and there is nothing to ask.
struct StoreTrouble {
  bool unusable = false;   // every call fails: refused or not to be opened
  bool read_only = false;  // reads work, changes are refused
  bool failed = false;     // a call failed in the store itself
  std::string line;        // "registry store PATH: REASON"
};
StoreTrouble store_trouble();

// ---- The commands ------------------------------------------------------------
// Each adds its subcommands to the app; the callback it installs stores the
// command's exit code in `result`.
void add_relay_commands(CLI::App& app, int& result);
void add_devmode_commands(CLI::App& app, int& result);
void add_settings_commands(CLI::App& app, int& result);

}  // namespace prn::tool
