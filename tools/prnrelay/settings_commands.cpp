// settings get/set/list: every operation of the settings table, reached by
// group and value name, for a record file or a printer name.
#include "settings/layout.h"
#include "settings/numbered.h"
#include "settings/scramble.h"
#include "settings/settings.h"
#include "tool.h"
#include "tools/common/devmode_file.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

namespace prn::tool {
namespace {

using nlohmann::json;
using settings::SettingKind;
using settings::SettingOperation;

// Takes the place of a password both in printed values and in the message about a refused one. Its
// length is fixed, so it tells nothing about the length of the real password.
constexpr const char* kMask = "********";
// Upper bound for the entry walk in list_operation, which otherwise ends only when a getter
// reports no value. Indexes 0 to 9999 are tried at most.
constexpr int32_t kMaxListEntries = 10000;

// Says which printer to act on and how to print. The command line lets only one of devmode_file
// and printer be given, and make_record looks at the file first.
struct Target {
  std::string devmode_file, printer;
  bool show_passwords = false, json = false;
  // Stays empty until --index is given, so check_extras can tell a missing index from index 0.
  std::optional<int32_t> index;
  std::string value_name;  // a Bates format's value
};

// One settings command's arguments as the command line fills them.
struct Command {
  Target target;
  std::string group, name, data;
  int32_t index = 0;
  // Set by add_value_arguments for get and set. It stays null for list, which has no --index.
  CLI::Option* index_option = nullptr;

  // CLI11 writes --index into the plain field, where an absent option and a given 0 look alike.
  // The option's count settles it, and only a given index is copied into the returned target.
  Target resolved() const {
    Target t = target;
    if (index_option && index_option->count()) t.index = index;
    return t;
  }
};

// Folds the letters A to Z only and compares other bytes exactly. Group names, value names and
// switch words are all matched this way.
bool same_nocase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  // The loop stops at the end of the shorter string, so both must have ended here: "on" against
  // "one" is no match.
  return i == a.size() && !b[i];
}

bool is_password(SettingKind k) { return k == SettingKind::password || k == SettingKind::hex_password; }
// Kinds whose operations take a number besides the record: a set, a list
// entry or a Bates format.
bool is_indexed(SettingKind k) {
  return k == SettingKind::set_text || k == SettingKind::set_dword || k == SettingKind::entry ||
         k == SettingKind::format_text;
}
// The word serves both as a JSON key and in the message about a missing --index. Kinds without a
// number would also get "set", so callers use it for indexed kinds only.
const char* index_word(SettingKind k) {
  return k == SettingKind::entry ? "entry" : k == SettingKind::format_text ? "format" : "set";
}

// The record the operations resolve the printer's key from.
bool make_record(const Target& t, tools::DevModeBytes& record, int& result) {
  if (t.devmode_file.empty() && t.printer.empty()) {
    result = usage("settings: name the printer with --devmode FILE or --printer NAME");
    return false;
  }
  if (!t.devmode_file.empty()) {
    std::string error;
    if (load_record(t.devmode_file, record, error)) return true;
    result = fail("settings: " + error);
    return false;
  }
  const wstring name = widen(t.printer);
  if (name.find(u'\\') != wstring::npos) {
    result = usage("settings: a printer name cannot hold \\: it names a registry key below the settings root");
    return false;
  }
  if (name.empty() || name.size() > devmode::bytes::dmDeviceName / 2) {
    result = usage("settings: a printer name has 1 to " + std::to_string(devmode::bytes::dmDeviceName / 2) +
                   " characters (give a longer one in a record with --devmode)");
    return false;
  }
  record = tools::new_devmode();
  devmode::set_device_name(record.record(), name.c_str());
  return true;
}

// Text through a getter with the size protocol: the bytes read, or nothing
// when the value is missing.
template <typename Call>
std::optional<std::string> read_text(Call call) {
  // Starts with room for 1024 units and tries again only when the getter fails and asks for more
  // than it was offered. Four attempts bound the loop if the reported size keeps growing.
  DWORD units = 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Twice the room the getter is told of, so a getter that counted in
    // characters would still stay inside.
    std::vector<WCHAR> buffer(2 * units + 2, 0);
    DWORD size = units * sizeof(WCHAR);
    if (call(buffer.data(), &size)) {
      size_t n = 0;
      // The scan for the terminator is held to the smaller of the reported size and the offered
      // room. A reported size of 10 bytes gives a limit of 5 units even if no terminator is found.
      const size_t limit = size / sizeof(WCHAR) < units ? size / sizeof(WCHAR) : units;
      while (n < limit && buffer[n]) ++n;
      return narrow(buffer.data(), n);
    }
    // A failure that asks for no more room means there is no value, so a larger buffer would not
    // help.
    if (size <= units * sizeof(WCHAR)) return std::nullopt;
    // The extra unit covers an odd byte count and leaves space for a terminator. A request for
    // 5000 bytes gives 2501 units, so the next call offers 5002 bytes.
    units = size / sizeof(WCHAR) + 1;
  }
  return std::nullopt;
}

// One value as the getter sees it: a string or number, or null when missing.
json read_value(const SettingOperation& op, const DriverDevMode* r, int32_t index, const wstring& value_name) {
  // Each kind selects the member of op.get that the table fills for it, so the kind must be
  // checked before a getter is called. Numbers and switches never come back as null; the other
  // kinds do when their getter fails.
  switch (op.kind) {
    case SettingKind::text:
    case SettingKind::password:
    case SettingKind::program: {
      // The three getters take the same arguments, so one call through read_text serves them all.
      auto get = op.kind == SettingKind::text ? op.get.text : op.kind == SettingKind::password ? op.get.password
                                                                                               : op.get.program;
      auto v = read_text([&](WCHAR* b, DWORD* s) { return get(r, b, s); });
      return v ? json(*v) : json(nullptr);
    }
    case SettingKind::number: {
      int32_t v = 0;
      // The getter's result is not looked at: v starts at 0 and holds whatever the getter leaves
      // there.
      op.get.number(r, &v);
      return v;
    }
    case SettingKind::switch_: return op.get.switch_(r) ? "Yes" : "No";
    case SettingKind::dword: {
      DWORD v = 0;
      // The getter's result decides between null and a number, which keeps a stored 0 apart from a
      // missing value.
      return op.get.dword(r, &v) ? json(v) : json(nullptr);
    }
    case SettingKind::set_text: {
      auto v = read_text([&](WCHAR* b, DWORD* s) { return op.get.set_text(r, index, b, s); });
      return v ? json(*v) : json(nullptr);
    }
    case SettingKind::set_dword: {
      DWORD v = 0;
      return op.get.set_dword(r, index, &v) ? json(v) : json(nullptr);
    }
    case SettingKind::entry: {
      auto v = read_text([&](WCHAR* b, DWORD* s) { return op.get.entry(r, b, s, index); });
      return v ? json(*v) : json(nullptr);
    }
    case SettingKind::hex_password: {
      // The array has 520 bytes while size starts at 260, the byte count of 130 two-byte units.
      // Half the array is therefore spare, as in read_text, and the scan below stops at 130 units.
      WCHAR buffer[260] = {};
      int32_t size = sizeof buffer / 2;  // 130 units: the longest password and its terminator
      if (!op.get.hex_password(r, buffer, &size)) return nullptr;
      size_t n = 0;
      while (n < 130 && buffer[n]) ++n;
      return narrow(buffer, n);
    }
    case SettingKind::format_text: {
      // The capacity counts characters here.
      std::vector<WCHAR> buffer(1026, 0);
      // One unit less than the buffer holds, so the last unit stays zero. There is a single
      // attempt here, without the growing buffer of read_text.
      DWORD capacity = 1025;
      if (!op.get.format_text(r, index, value_name.c_str(), buffer.data(), &capacity)) return nullptr;
      size_t n = 0;
      while (n < 1025 && buffer[n]) ++n;
      return narrow(buffer.data(), n);
    }
  }
  return nullptr;
}

bool parse_number(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  return parse_decimal(text, lo, hi, out);
}

// 1 stored, 0 refused; -1 when the text does not fit the kind.
int write_value(const SettingOperation& op, const DriverDevMode* r, int32_t index, const wstring& value_name,
                const std::string& data) {
  const wstring text = widen(data);
  int64_t n = 0;
  switch (op.kind) {
    case SettingKind::text: return op.set.text(r, text.c_str());
    case SettingKind::password: return op.set.password(r, text.c_str());
    case SettingKind::program: return op.set.program(r, text.c_str());
    case SettingKind::hex_password: return op.set.hex_password(r, text.c_str());
    case SettingKind::set_text: return op.set.set_text(r, index, text.c_str());
    case SettingKind::entry: return op.set.entry(r, text.c_str(), index);
    case SettingKind::format_text: return op.set.format_text(r, index, value_name.c_str(), text.c_str());
    case SettingKind::number:
      if (!parse_number(data, INT32_MIN, INT32_MAX, n)) return -1;
      return op.set.number(r, static_cast<int32_t>(n));
    case SettingKind::switch_:
      if (same_nocase(data, "yes") || data == "1" || same_nocase(data, "on") || same_nocase(data, "true")) n = 1;
      else if (same_nocase(data, "no") || same_nocase(data, "off") || same_nocase(data, "false")) n = 0;
      else if (!parse_number(data, INT32_MIN, INT32_MAX, n)) return -1;  // any other number is No, as stored
      return op.set.switch_(r, static_cast<int32_t>(n));
    case SettingKind::dword:
      if (!parse_number(data, 0, 0xFFFFFFFFll, n)) return -1;
      return op.set.dword(r, static_cast<DWORD>(n));
    case SettingKind::set_dword:
      if (!parse_number(data, 0, 0xFFFFFFFFll, n)) return -1;
      return op.set.set_dword(r, index, static_cast<DWORD>(n));
  }
  return 0;
}

std::string data_word(const SettingOperation& op) {
  switch (op.kind) {
    case SettingKind::number:
      return "a whole number from " + std::to_string(op.lo < op.hi ? op.lo : INT32_MIN) + " to " +
             std::to_string(op.lo < op.hi ? op.hi : INT32_MAX) + " (decimal)";
    case SettingKind::switch_: return "Yes or No (or a number: 1 is Yes, any other No)";
    case SettingKind::dword:
    case SettingKind::set_dword: return "a number from 0 to 4294967295";
    default: return "text";
  }
}

// Why the setter refused a value of the right kind, from the operation's row.
std::string refusal_reason(const SettingOperation& op, const std::string& data) {
  const wstring text = widen(data);
  const std::string most = std::to_string(op.max_length);
  switch (op.kind) {
    case SettingKind::number:
      return "it takes " + std::to_string(op.lo) + " to " + std::to_string(op.hi);
    case SettingKind::password:
      if (text.find(static_cast<WCHAR>(settings::kXorScrambleByte)) != wstring::npos)
        return "it holds U+001B, which the stored form would turn into its end";
      break;
    case SettingKind::hex_password:
      for (WCHAR c : text)
        if (c > 0xFF) return "every character must lie in U+0000 to U+00FF: the stored form keeps 8 bits of each";
      break;
    default:
      break;
  }
  if (op.max_length && text.size() > op.max_length)
    return "it has " + std::to_string(text.size()) + " characters; at most " + most + " are taken";
  return "the store refused it";
}

// ---- Finding operations ---------------------------------------------------------

std::vector<const SettingOperation*> operations_of(const std::string& group, const std::string& name) {
  // An empty group or name matches everything, so two empty strings return the whole table and a
  // group alone returns all its values. The result points into the table, in table order, and
  // copies nothing.
  std::vector<const SettingOperation*> out;
  for (uint32_t i = 0; i < settings::kSettingOperationCount; ++i) {
    const SettingOperation& op = settings::kSettingOperations[i];
    if ((group.empty() || same_nocase(group, op.group)) && (name.empty() || same_nocase(name, op.name)))
      out.push_back(&op);
  }
  return out;
}

std::string known_groups() {
  std::string out;
  for (uint32_t i = 0; i < settings::kSettingOperationCount; ++i) {
    const char* g = settings::kSettingOperations[i].group;
    // The search includes the leading space and the trailing comma, so only whole names count as
    // already listed. "Pdf" is still added after "PdfForceEmbed", because " Pdf," does not occur
    // in " PdfForceEmbed,".
    if (out.find(std::string(" ") + g + ",") == std::string::npos) out += std::string(" ") + g + ",";
  }
  // Drops the comma after the last group. This needs a non-empty string, and so at least one
  // operation in the table.
  out.pop_back();
  return out;
}

std::string known_values(const std::string& group) {
  std::string out;
  for (const auto* op : operations_of(group, "")) out += std::string(" ") + op->name;
  return out;
}

// Whether GROUP (and VALUE, when given) name operations; explains when not.
bool known(const std::string& group, const std::string& name, int& result) {
  // The group is checked before the value, so a wrong group is reported as such and not as a
  // missing value. result is written only when the answer is false.
  if (operations_of(group, "").empty()) {
    result = usage("settings: no group " + group + "; the groups are:" + known_groups());
    return false;
  }
  if (!name.empty() && operations_of(group, name).empty()) {
    result = usage("settings: group " + group + " has no value " + name + "; it has:" + known_values(group));
    return false;
  }
  return true;
}

const SettingOperation* find_operation(const std::string& group, const std::string& name, int& result) {
  // known has made sure that there is a match, so front() is valid. If several operations match,
  // the first in the table is used.
  return known(group, name, result) ? operations_of(group, name).front() : nullptr;
}

// A numbered subkey whose name is not the canonical decimal form ("010")
// is shown under its own name, in quotes.
std::string label(const SettingOperation& op, int32_t index, const wstring& value_name, const std::string& key = {}) {
  std::string s = std::string(op.group) + " " + op.name;
  if (!key.empty()) s += "[" + quote_text(key) + "]";
  else if (is_indexed(op.kind)) s += "[" + std::to_string(index) + "]";
  if (op.kind == SettingKind::format_text) s += " " + quote_text(narrow(value_name));
  return s;
}

void print_value(const Target& t, const SettingOperation& op, int32_t index, const wstring& value_name, json value,
                 const std::string& key = {}) {
  if (!value.is_null() && is_password(op.kind) && !t.show_passwords) value = kMask;
  if (t.json) {
    json j{{"group", op.group}, {"name", op.name}, {"kind", settings::kind_name(op.kind)}, {"value", value}};
    if (op.value_name) j["value_name"] = narrow(op.value_name, std::char_traits<WCHAR>::length(op.value_name));
    if (!key.empty()) j[index_word(op.kind)] = key;
    else if (is_indexed(op.kind)) j[index_word(op.kind)] = index;
    if (op.kind == SettingKind::format_text) j["value_name"] = narrow(value_name);
    std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return;
  }
  const std::string shown = value.is_null()     ? "(not set)"
                            : value.is_string() ? quote_text(value.get<std::string>())
                                                : value.dump();
  std::printf("%s = %s\n", label(op, index, value_name, key).c_str(), shown.c_str());
}

// ---- Walking the store for list -------------------------------------------------

// A value of a numbered key no getter can name, straight from the store:
// text as text, a DWORD as a number, null when missing.
json read_stored(const DriverDevMode* r, const settings::NumberedKey& key, const WCHAR* value) {
  DWORD type = 0, size = 0;
  // The first call passes no buffer and only asks for the size. If it fails but still reports a
  // size, the value exists and the read goes on; a failure with size 0 means it is missing.
  if (!settings::read_numbered_value(r, key, value, nullptr, &size, &type) && size == 0) return nullptr;
  // The two extra zero bytes end the text loop below even when the stored text has no terminator.
  // They also keep an empty value from giving an empty buffer.
  std::vector<BYTE> data(size + 2, 0);
  if (size && !settings::read_numbered_value(r, key, value, data.data(), &size, &type)) return nullptr;
  // The four bytes are joined lowest first: 2C 01 00 00 gives 300. A value of another type or size
  // is read as text below.
  if (type == REG_DWORD && size == sizeof(DWORD))
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
  wstring text;
  // Takes two bytes at a time, low byte first, and stops at the first pair that is zero.
  for (DWORD i = 0; i + 1 < size + 2 && data[i] | data[i + 1]; i += 2)
    text.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
  return narrow(text);
}

void list_operation(const Target& t, const SettingOperation& op, const DriverDevMode* r) {
  switch (op.kind) {
    case SettingKind::entry:
      for (int32_t i = 0; i < kMaxListEntries; ++i) {
        json v = read_value(op, r, i, {});
        if (v.is_null()) break;
        print_value(t, op, i, {}, v);
      }
      return;
    case SettingKind::set_text:
    case SettingKind::set_dword:
      settings::each_numbered(r, settings::NumberedGroup::save_as_sets, [&](const settings::NumberedKey& key) {
        if (key.canonical) print_value(t, op, key.number, {}, read_value(op, r, key.number, {}));
        else print_value(t, op, 0, {}, read_stored(r, key, op.value_name), narrow(wstring(key.name)));
      });
      return;
    case SettingKind::format_text: {
      // The count lies beside the formats, not in one: a line of its own.
      const wstring count = settings::layout::kBatesFormatCount;
      SettingOperation count_op = op;
      count_op.name = "FormatCount";
      count_op.kind = SettingKind::text;
      count_op.value_name = settings::layout::kBatesFormatCount;
      print_value(t, count_op, 0, {}, read_value(op, r, 0, count));
      settings::each_numbered(r, settings::NumberedGroup::bates_formats, [&](const settings::NumberedKey& key) {
        settings::each_value_name(r, key, [&](const WCHAR* name) {
          if (key.canonical) print_value(t, op, key.number, name, read_value(op, r, key.number, name));
          else print_value(t, op, 0, name, read_stored(r, key, name), narrow(wstring(key.name)));
        });
      });
      return;
    }
    default:
      print_value(t, op, 0, {}, read_value(op, r, 0, {}));
  }
}

// ---- The commands ------------------------------------------------------------

// What get and set need besides the record: the index and value name of the
// kinds that take them.
bool check_extras(const Target& t, const SettingOperation& op, int& result) {
  if (is_indexed(op.kind) && !t.index) {
    result = usage("settings: " + std::string(op.group) + " " + op.name + " needs --index (the " +
                   index_word(op.kind) + " number)");
    return false;
  }
  if (op.kind == SettingKind::format_text && t.value_name.empty()) {
    result = usage("settings: Bates FormatValue needs --name (the format's value name)");
    return false;
  }
  const std::string what = std::string(op.group) + " " + op.name;
  if (!is_indexed(op.kind) && t.index) {
    result = usage("settings: " + what + " is a single value and takes no --index");
    return false;
  }
  if (op.kind != SettingKind::format_text && !t.value_name.empty()) {
    result = usage("settings: --name belongs to Bates FormatValue, not to " + what);
    return false;
  }
  return true;
}

int get(const Target& t, const std::string& group, const std::string& name) {
  int result = kOk;
  // The order matters for messages: names first, then extra options, then the record. Each step
  // leaves its exit code in result when it fails.
  const SettingOperation* op = find_operation(group, name, result);
  if (!op || !check_extras(t, *op, result)) return result;
  tools::DevModeBytes record;
  if (!make_record(t, record, result)) return result;
  const wstring value_name = widen(t.value_name);
  const int32_t index = t.index.value_or(0);
  json v = read_value(*op, record.record(), index, value_name);
  // A store that could not be read answers defaults: those are no answer.
  if (const StoreTrouble trouble = store_trouble(); trouble.unusable || trouble.failed) return fail(trouble.line);
  // --json shows an unset value as list does, with a null value.
  if (v.is_null() && t.json) print_value(t, *op, index, value_name, v);
  // Also reached after the JSON line with a null value, so a script gets the object on standard
  // output and still sees a failing exit code.
  if (v.is_null()) return fail("settings get: " + label(*op, index, value_name) + " is not set");
  print_value(t, *op, index, value_name, v);
  return kOk;
}

// The value given as "-": typed on the terminal without echo, or the one
// line of piped input (a value of several lines is refused, not cut).
bool read_value_line(const std::string& what, std::string& data, int& result) {
  // A terminal gets a prompt, while piped input is read to its end. In both cases data is the
  // value without its line ending.
  if (stdin_is_terminal()) {
    if (read_hidden_line(what + " (not shown): ", data)) return true;
    result = fail("settings set: nothing was typed");
    return false;
  }
  Bytes input;
  std::string error;
  if (!read_file("-", input, error)) {
    result = fail("settings set: " + error);
    return false;
  }
  data.assign(input.begin(), input.end());
  // One line ending is removed, either "\n" or "\r\n", so "abc\r\n" becomes "abc". With "abc\n\n"
  // a newline remains and the check below refuses it.
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  if (data.find('\n') != std::string::npos) {
    result = usage("settings set: standard input holds more than one line; a value is one line");
    return false;
  }
  // Tests the bytes as they were read, not the trimmed text. A lone newline therefore gives an
  // empty value, while no input at all is an error.
  if (input.empty()) {
    result = fail("settings set: nothing to read from standard input");
    return false;
  }
  return true;
}

int set(const Target& t, const std::string& group, const std::string& name, std::string data) {
  int result = kOk;
  const SettingOperation* op = find_operation(group, name, result);
  if (!op || !check_extras(t, *op, result)) return result;
  const wstring value_name = widen(t.value_name);
  const int32_t index = t.index.value_or(0);
  if (data == "-" && t.devmode_file == "-")
    return usage("settings set: the record and the value cannot both come from standard input (-)");
  if (data == "-" && !read_value_line(label(*op, index, value_name), data, result)) return result;
  tools::DevModeBytes record;
  if (!make_record(t, record, result)) return result;
  if (const StoreTrouble trouble = store_trouble(); trouble.unusable || trouble.read_only) return fail(trouble.line);
  const int stored = write_value(*op, record.record(), index, value_name, data);
  if (stored < 0)
    return usage("settings set: " + label(*op, index, value_name) + " takes " + data_word(*op));
  if (stored == 0) {
    if (const StoreTrouble trouble = store_trouble(); trouble.failed) return fail(trouble.line);
    const std::string shown = is_password(op->kind) && !t.show_passwords ? std::string(kMask) : quote_text(data);
    return fail("settings set: " + label(*op, index, value_name) + " refused " + shown + ": " +
                refusal_reason(*op, data) + " (the stored value is unchanged)");
  }
  print_value(t, *op, index, value_name, read_value(*op, record.record(), index, value_name));
  return kOk;
}

int list(const Target& t, const std::string& group, const std::string& name) {
  int result = kOk;
  // Names are checked only when a group is given. Without one, the filter below takes the whole
  // table.
  if (!group.empty() && !known(group, name, result)) return result;
  tools::DevModeBytes record;
  if (!make_record(t, record, result)) return result;
  if (const StoreTrouble trouble = store_trouble(); trouble.unusable) return fail(trouble.line);
  for (const auto* op : operations_of(group, name)) list_operation(t, *op, record.record());
  // Reading can fail midway, so the store is asked again after the walk. Lines already printed
  // stay, but the exit code says the list cannot be relied on.
  if (const StoreTrouble trouble = store_trouble(); trouble.failed) return fail(trouble.line);
  return kOk;
}

void add_target_options(CLI::App* c, Target& t) {
  auto* file = c->add_option("--devmode", t.devmode_file,
                             "A device-mode record file naming the printer; - reads it from standard input")
                   ->check(input_path());
  auto* printer = c->add_option("--printer", t.printer, "The printer's name (its key below the settings root)");
  file->excludes(printer);
  printer->excludes(file);
  c->add_flag("--show-passwords", t.show_passwords, "Show passwords instead of ********");
  c->add_flag("--json", t.json, "One JSON object per value");
}

// GROUP VALUE and the options that pick one value of an indexed kind.
void add_value_arguments(CLI::App* c, Command& command) {
  add_target_options(c, command.target);
  c->add_option("GROUP", command.group, "Settings group, as list prints it")->required();
  c->add_option("VALUE", command.name, "Value name within the group")->required();
  command.index_option = c->add_option("--index", command.index, "Set, list entry or Bates format number");
  // Bounds the text to the range of the int32_t field before CLI11 converts it. With this, "010"
  // means 10.
  decimal_option(command.index_option, INT32_MIN, INT32_MAX);
  c->add_option("--name", command.target.value_name, "Bates FormatValue: the format's value name");
}

}  // namespace

void add_settings_commands(CLI::App& app, int& result) {
  auto* s = app.add_subcommand("settings", "Per-printer settings in the registry, by group and value name");
  s->require_subcommand(1);
  s->footer(
      "The printer is named by a record file (--devmode, as a driver passes it) or by name\n"
      "(--printer). Passwords are shown as ******** unless --show-passwords is given.\n"
      "Values of numbered sets, list entries and Bates formats take --index.\n\n"
      "Examples:\n"
      "  prnrelay settings list --printer \"PDF Printer\"\n"
      "  prnrelay settings list --printer \"PDF Printer\" Pdf\n"
      "  prnrelay settings set --printer \"PDF Printer\" Pdf JpegQuality 90\n"
      "  prnrelay settings get --devmode printer.dm Pdf UserPassword --show-passwords\n"
      "  prnrelay settings set --printer \"PDF Printer\" PdfForceEmbed Font \"Arial\" --index 0");

  // Static because the options and callbacks use these objects during parsing, after this function
  // has returned. Each command has its own, so their arguments do not mix.
  static Command get_command, set_command, list_command;

  auto* g = s->add_subcommand("get", "Print one value as its getter answers it");
  add_value_arguments(g, get_command);
  g->footer(
      "Exits with 1 when the value is not set (with --json after printing it with a null value).\n\n"
      "Examples:\n"
      "  prnrelay settings get --printer \"PDF Printer\" Pdf JpegQuality\n"
      "  prnrelay settings get --printer \"PDF Printer\" SaveAsSet OutputPath --index 2\n"
      "  prnrelay settings get --printer \"PDF Printer\" Bates FormatValue --index 1 --name Prefix");
  // Runs after the command line has been parsed, when the fields are filled. result is captured by
  // reference, so the caller's variable must outlive the parsing.
  g->final_callback([&result] { result = get(get_command.resolved(), get_command.group, get_command.name); });

  auto* t = s->add_subcommand("set", "Store one value through its setter");
  add_value_arguments(t, set_command);
  t->add_option("DATA", set_command.data, "The new value; - reads it from standard input")->required();
  t->footer(
      "The setter's rules decide what is stored; a refused value exits with 1. Numbers are decimal.\n"
      "Give a password as - to type it instead of leaving it in the shell's history: on a\n"
      "terminal it is read without echo; piped input must be one line.\n\n"
      "Examples:\n"
      "  prnrelay settings set --printer \"PDF Printer\" Pdf DocumentTitle \"Annual report\"\n"
      "  prnrelay settings set --printer \"PDF Printer\" SharePoint Password -\n"
      "  prnrelay settings set --printer \"PDF Printer\" WatermarkPortrait Brightness 40");
  t->final_callback([&result] {
    result = set(set_command.resolved(), set_command.group, set_command.name, set_command.data);
  });

  auto* l = s->add_subcommand("list", "Print a printer's whole settings tree as the getters see it");
  add_target_options(l, list_command.target);
  l->add_option("GROUP", list_command.group, "Only this group");
  l->add_option("VALUE", list_command.name, "Only this value of the group");
  l->footer(
      "Values that are not stored show as (not set); numbers and switches show their defaults.\n\n"
      "Examples:\n"
      "  prnrelay settings list --printer \"PDF Printer\"\n"
      "  prnrelay settings list --devmode printer.dm Redirect --json");
  // Passes the target as it stands, since list has no --index to resolve.
  l->final_callback([&result] { result = list(list_command.target, list_command.group, list_command.name); });
}

}  // namespace prn::tool
