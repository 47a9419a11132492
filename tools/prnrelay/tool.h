// What the commands of the prnrelay tool share: exit codes, error lines,
// text conversions and the few services that differ between the two legs.
#pragma once

#include "platform.h"
#include "tools/common/utf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
class Validator;
}

namespace prn::tools {
struct DevModeBytes;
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
inline wstring widen(const std::string& utf8) { return utf::to_utf16(utf8); }
inline std::string narrow(const WCHAR* text, size_t units) { return utf::to_utf8(text, units); }
inline std::string narrow(const wstring& text) { return narrow(text.data(), text.size()); }

// Numbers on the command line are decimal, everywhere: "010" is ten, "0x20"
// is no number. An optional leading minus; nothing else.
bool parse_decimal(const std::string& text, int64_t lo, int64_t hi, int64_t& out);
// The same rule for a CLI11 option, with a message that names the range.
void decimal_option(CLI::Option* option, int64_t lo, int64_t hi);

// Whole files, for payloads, requests, replies and bulk data; "-" is
// standard input.
bool read_file(const std::string& path, Bytes& out, std::string& error);
// A record file, or a record on standard input for "-".
bool load_record(const std::string& path, tools::DevModeBytes& out, std::string& error);
// A CLI11 check for an input path: an existing file, or "-".
CLI::Validator input_path();
// What a write may replace under the target's name. Nothing but a regular
// file is ever replaced, and a link only when asked for (devmode new
// --force): a device, directory or link there means the user named the
// wrong thing.
enum class Replace { nothing, file, file_or_link };

// Why a file cannot be written at `path`, or empty when it can: the target
// is not one Replace allows, or its directory is missing. Checked before
// any work, so that a request is not sent for a reply that cannot be kept.
// "-" is standard output and always can be.
std::string output_problem(const std::string& path, Replace replace);
// Writes `path` whole or not at all, after output_problem: "-" writes to
// standard output; a file goes through a temporary file with a name nobody
// can guess, created exclusively beside the target (so nothing planted
// there is followed or reused), given the mode the target has or would
// get, written, synced and renamed over the target. On any failure the
// temporary file is removed and the target left as it was.
bool write_output(const std::string& path, const uint8_t* data, size_t size, std::string& error,
                  Replace replace = Replace::file);
// A CLI11 check for an output path: empty is no path.
CLI::Validator output_path();

// Text between double quotes as the tool shows text it read (from a record,
// the store or a pipe): " escaped (a backslash is not: Windows paths stay
// readable); when standard output is a
// terminal, every control character (C0, DEL, C1) too, as \t, \n, \r, \xNN
// or \u00NN, so that nothing read can drive the terminal. At most `limit`
// characters, then "...".
std::string quote_text(const std::string& utf8, size_t limit = std::string::npos);

// A short, readable view of some bytes: quoted text when they read as
// printable UTF-8 or ASCII UTF-16, else the first bytes in hex.
std::string preview(const uint8_t* data, size_t size, size_t limit = 48);
// The bytes as text when they are printable UTF-8 (trailing zero bytes
// allowed), for --json.
bool as_text(const uint8_t* data, size_t size, std::string& text);
std::string hex(const uint8_t* data, size_t size);
uint32_t fnv1a(const uint8_t* data, size_t size);

// ---- The leg's own services (system.cpp) ------------------------------------
// The system's text for an error code, one line, no trailing period space.
std::string error_text(DWORD error);
bool stderr_is_terminal();
bool stdout_is_terminal();
bool stdin_is_terminal();
// Standard input and output as bytes (Windows would turn CR LF into LF).
void binary_stdin();
void binary_stdout();
// The leg's part of output_problem and write_output, for a path that is
// not "-".
std::string file_problem(const std::string& path, Replace replace);
bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error,
                           Replace replace);
// One line from the terminal on standard input, not echoed, after a prompt
// on stderr; false at end of input.
bool read_hidden_line(const std::string& prompt, std::string& out);
// Runs `stop` once, on a thread of its own, when the user presses Ctrl-C or the
// process is asked to terminate, with the exit code the shell gives a
// process ended that way (130 for Ctrl-C, 143 for SIGTERM). Call before any
// other thread starts.
void on_interrupt(void (*stop)(int exit_code));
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
// Where the leg keeps the pipes and the settings, for --help.
std::string where_things_live();

// ---- The commands ------------------------------------------------------------
// Each adds its subcommands to the app; the callback it installs stores the
// command's exit code in `result`.
void add_relay_commands(CLI::App& app, int& result);
void add_devmode_commands(CLI::App& app, int& result);
void add_settings_commands(CLI::App& app, int& result);

}  // namespace prn::tool
