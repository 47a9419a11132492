// devmode new/show/set: device-mode record files, field by field, through the
// accessors (so their clamping and refusing rules apply).
#include "devmode/fields.h"
#include "devmode_rules.h"
#include "tool.h"
#include "tools/common/devmode_file.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace prn::tool {
namespace {

using devmode::Field;
using devmode::Kind;
using json = nlohmann::ordered_json;

const char* kind_word(Kind k) {
  switch (k) {
    case Kind::flag: return "flag";
    case Kind::number: return "number";
    case Kind::text: return "text";
    case Kind::block: return "block";
    case Kind::array: return "array";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

// Reads at most f.count units and stops at the first zero, so a text that fills its field needs no
// terminator. A null pointer from the getter gives an empty text.
std::string text_of(const Field& f, const DriverDevMode* r) {
  const WCHAR* t = f.get_text(r);
  wstring w;
  for (uint32_t i = 0; t && i < f.count; ++i) {
    const WCHAR c = devmode::text_unit(t, i);
    if (!c) break;
    w.push_back(c);
  }
  return narrow(w);
}

std::string block_of(const Field& f, const DriverDevMode* r) {
  const DriverDevModeBlockC b = f.get_block(r);
  return hex(b.bytes, sizeof b.bytes);
}

// The field's value as JSON: a number, a text (block: hex text) or a list.
json value_of(const Field& f, const DriverDevMode* r) {
  // Flags and numbers come from the getter, so they show what a caller would see; stored_number
  // gives the raw bytes instead.
  switch (f.kind) {
    case Kind::flag:
    case Kind::number: return f.get(r);
    case Kind::text: return text_of(f, r);
    case Kind::block: return block_of(f, r);
    case Kind::array: {
      json list = json::array();
      for (uint32_t i = 0; i < f.count; ++i) list.push_back(f.get_element(r, static_cast<int32_t>(i)));
      return list;
    }
  }
  return nullptr;
}

std::string shown(const json& v) {
  if (v.is_string()) return quote_text(v.get<std::string>());
  return v.dump();
}

// Accepts exactly the listed spellings, so "ON" is turned down. When it returns false, out is left
// as it was.
bool parse_switch(const std::string& text, int64_t& out) {
  static const char* kOn[] = {"1", "on", "yes", "true", "Yes", "On", "True"};
  static const char* kOff[] = {"0", "off", "no", "false", "No", "Off", "False"};
  for (const char* w : kOn)
    if (text == w) return out = 1, true;
  for (const char* w : kOff)
    if (text == w) return out = 0, true;
  return false;
}

// The range of a number field in the caller's type.
void number_range(const Field& f, int64_t& lo, int64_t& hi) {
  // An 8-bit field, for example, takes -128 to 127 when signed and 0 to 255 when unsigned.
  const unsigned bits = f.bits < 64 ? f.bits : 63;
  lo = f.is_signed ? -(int64_t(1) << (bits - 1)) : 0;
  hi = f.is_signed ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
}

// Reads two digits per byte, so "0aff" becomes 0A FF. An odd length is an error; an empty text
// succeeds with no bytes, and the caller checks the length. On failure out may already hold the
// leading bytes.
bool parse_hex(const std::string& text, Bytes& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol would accept a sign or a leading space as part of the number, so "+5" has to be
    // turned away here. A nonzero *end means that a character was not a hex digit.
    if (*end || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool load(const std::string& path, tools::DevModeBytes& record, int& result) {
  std::string error;
  if (load_record(path, record, error)) return true;
  result = fail("devmode: " + error);
  return false;
}

int make_new(const std::string& path, bool force) {
  const tools::DevModeBytes record = tools::new_devmode();
  const Replace replace = force ? Replace::file_or_link : Replace::nothing;
  std::string error = output_problem(path, replace);
  if (!error.empty()) {
    const bool force_helps = !force && output_problem(path, Replace::file_or_link).empty();
    return fail("devmode new: " + error + (force_helps ? " (use --force to replace it)" : ""));
  }
  if (!write_output(path, record.bytes.data(), record.bytes.size(), error, replace)) return fail("devmode new: " + error);
  // The record itself may be what standard output carries.
  std::fprintf(path == "-" ? stderr : stdout, "wrote a new record of %zu bytes to %s\n", record.bytes.size(),
               path == "-" ? "standard output" : path.c_str());
  return kOk;
}

// Looks up all the names before printing, so one unknown name yields an error and no partial list.
// Fields appear in the order asked; a name given twice is printed twice as text but is a single
// key in the JSON object.
int show(const std::string& path, const std::vector<std::string>& names, bool as_json) {
  tools::DevModeBytes record;
  int result = kOk;
  if (!load(path, record, result)) return result;
  std::vector<const Field*> fields;
  for (const auto& name : names) {
    const Field* f = devmode::find_field(name.c_str());
    if (!f) return usage("devmode show: no field named " + name + " (devmode show FILE lists them all)");
    fields.push_back(f);
  }
  if (names.empty())
    for (const Field& f : devmode::kFields) fields.push_back(&f);
  json all = json::object();
  for (const Field* f : fields) {
    json v = value_of(*f, record.record());
    if (as_json) {
      all[f->name] = v;
    } else {
      std::printf("%-18s %-6s %s\n", f->name, kind_word(f->kind), shown(v).c_str());
    }
  }
  // The replace handler substitutes invalid UTF-8 in a text; the default handler would throw. The
  // -1 keeps the object on one line.
  if (as_json) std::printf("%s\n", all.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return kOk;
}

// The value of the field, or of one element of a list.
json element_of(const Field& f, int32_t index, const DriverDevMode* r) {
  if (f.kind == Kind::array) return f.get_element(r, index);
  return value_of(f, r);
}

// A number as its bytes hold it, before any read rule.
int64_t stored_number(const Field& f, const DriverDevMode* r) {
  const auto* p = r->bytes + f.offset;
  uint64_t v = 0;
  for (uint32_t i = f.size; i-- > 0;) v = v << 8 | p[i];
  if (f.is_signed && f.size < 8 && (v >> (8 * f.size - 1)) & 1) v |= ~uint64_t(0) << (8 * f.size);
  return static_cast<int64_t>(v);
}

// Counts in wide units, the same measure as the length set() gives for the text that was asked
// for.
size_t narrow_units(const json& text) { return widen(text.get<std::string>()).size(); }

// FIELD or FIELD[INDEX].
const Field* parse_target(const std::string& target, int32_t& index, std::string& error) {
  // -1 stands for "no element given", and the checks below tell a list from a plain field by it.
  index = -1;
  std::string name = target;
  const size_t open = target.find('[');
  if (open != std::string::npos) {
    int64_t i = 0;
    // For "Choice[2]" the bracket is at 6 and the size is 9, so one character from position 7 is
    // parsed. The test for the closing bracket must come first: for "X[" the computed length would
    // wrap. The upper limit makes the number fit int32_t.
    if (target.back() != ']' || !parse_decimal(target.substr(open + 1, target.size() - open - 2), 0, 0x7FFFFFFF, i)) {
      error = "bad element in " + target + " (write FIELD[INDEX])";
      return nullptr;
    }
    index = static_cast<int32_t>(i);
    name = target.substr(0, open);
  }
  const Field* f = devmode::find_field(name.c_str());
  if (!f) {
    error = "no field named " + name + " (devmode show FILE lists them all)";
    return nullptr;
  }
  // Catches both mistakes: a list named without an element, and an element asked of a field that
  // is not a list.
  if ((f->kind == Kind::array) != (index >= 0)) {
    error = f->kind == Kind::array ? name + " is a list: write " + name + "[INDEX], INDEX 0.." + std::to_string(f->count - 1)
                                   : name + " is not a list";
    return nullptr;
  }
  // The sign test guards the cast, since -1 would turn into a huge unsigned number.
  if (index >= 0 && static_cast<uint32_t>(index) >= f->count) {
    error = name + " has elements 0.." + std::to_string(f->count - 1);
    return nullptr;
  }
  // A field that can be set has one of these four setters, according to its kind; set() relies on
  // this check before calling one.
  const bool writable = f->set || f->set_text || f->set_block || f->set_element;
  if (!writable) {
    error = name + " is computed from other fields and cannot be set";
    return nullptr;
  }
  return f;
}

int set(const std::string& path, const std::string& target, const std::string& text) {
  int32_t index = -1;
  std::string error;
  const Field* f = parse_target(target, index, error);
  if (!f) return usage("devmode set: " + error);

  int64_t number = 0;
  Bytes block;
  const wstring wide = widen(text);
  switch (f->kind) {
    case Kind::flag:
      if (!parse_switch(text, number)) return usage("devmode set: " + target + " is a flag: give 1/0, on/off or yes/no");
      break;
    case Kind::number:
    case Kind::array: {
      int64_t lo = 0, hi = 0;
      if (f->kind == Kind::number) {
        number_range(*f, lo, hi);
      } else {
        hi = f->bits >= 32 ? 0xFFFFFFFFll : (int64_t(1) << f->bits) - 1;
      }
      if (!parse_decimal(text, lo, hi, number))
        return usage("devmode set: " + target + " takes a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + " (decimal)");
      break;
    }
    case Kind::block:
      if (!parse_hex(text, block) || block.size() != f->size)
        return usage("devmode set: " + target + " takes " + std::to_string(f->size * 2) + " hex digits (" +
                     std::to_string(f->size) + " bytes)");
      break;
    case Kind::text:
      break;
  }

  tools::DevModeBytes record;
  int result = kOk;
  if (!load(path, record, result)) return result;
  const Bytes before_bytes = record.bytes;
  const json before = element_of(*f, index, record.record());
  // The verdict comes from the field's rule for the value asked.
  const Outcome outcome = judge(*f, number, wide.size());
  json wanted;
  switch (f->kind) {
    case Kind::flag:
    case Kind::number:
      f->set(record.record(), number);
      wanted = number;
      break;
    case Kind::array:
      f->set_element(record.record(), index, static_cast<uint32_t>(number));
      wanted = number;
      break;
    case Kind::text:
      f->set_text(record.record(), wide.c_str());
      wanted = narrow(wide);
      break;
    case Kind::block: {
      DriverDevModeBlockC b{};
      for (size_t i = 0; i < sizeof b.bytes; ++i) b.bytes[i] = block[i];
      f->set_block(record.record(), b);
      wanted = hex(block.data(), block.size());
      break;
    }
  }
  const std::string asked = f->kind == Kind::text ? std::to_string(wide.size()) + " characters" : shown(wanted);
  if (outcome.verdict == Verdict::refused) {
    return fail("devmode set: " + target + " refused " + (f->kind == Kind::text ? asked : shown(wanted)) + " (" +
                outcome.rule + "); it keeps " + shown(before) + " (" + path + " unchanged)");
  }
  // A value already there is stored all the same; the file needs no write.
  if (record.bytes != before_bytes && !write_output(path, record.bytes.data(), record.bytes.size(), error))
    return fail("devmode set: " + error);
  const json stored = f->kind == Kind::number ? json(stored_number(*f, record.record()))
                                              : element_of(*f, index, record.record());
  std::string line = target + " = " + shown(stored);
  if (outcome.verdict == Verdict::replaced) line += " (asked for " + asked + ": replaced by " + shown(stored) + "; " + outcome.rule + ")";
  if (outcome.verdict == Verdict::clamped) {
    const std::string to = f->kind == Kind::text ? std::to_string(narrow_units(stored)) + " characters" : shown(stored);
    line += " (asked for " + asked + ": clamped to " + to + "; " + outcome.rule + ")";
  }
  if (f->kind == Kind::number) {
    const json reported = f->get(record.record());
    if (reported != stored) line += "; its getter reports " + shown(reported) + " (" + read_rule(*f) + ")";
  }
  std::printf("%s\n", line.c_str());
  return kOk;
}

}  // namespace

void add_devmode_commands(CLI::App& app, int& result) {
  auto* d = app.add_subcommand("devmode", "Device-mode record files: create, show and change fields by name");
  d->require_subcommand(1);
  d->footer(
      "A record file holds the record's bytes: 6808 of them (a driver may append more).\n\n"
      "Examples:\n"
      "  prnrelay devmode new printer.dm\n"
      "  prnrelay devmode show printer.dm --json\n"
      "  prnrelay devmode set printer.dm TextB1 \"Invoice\"");

  static std::string new_path;
  static bool force = false;
  auto* n = d->add_subcommand("new", "Write a new record: the public part's sizes set, everything else zero");
  n->add_option("FILE", new_path, "The record file to write; - writes it to standard output")
      ->required()
      ->check(output_path());
  n->add_flag("--force", force, "Replace an existing file");
  n->footer(
      "An existing file, or a link under the name, is kept unless --force is given.\n\n"
      "Example:\n  prnrelay devmode new printer.dm --force");
  n->callback([&result] { result = make_new(new_path, force); });

  static std::string show_path;
  static std::vector<std::string> show_fields;
  static bool show_json = false;
  auto* s = d->add_subcommand("show", "Print every field by name with its value (or only the named ones)");
  s->add_option("FILE", show_path, "The record file; - reads it from standard input")->required()->check(input_path());
  s->add_option("FIELD", show_fields, "Only these fields");
  s->add_flag("--json", show_json, "One JSON object, field name to value");
  s->footer("Examples:\n  prnrelay devmode show printer.dm\n  prnrelay devmode show printer.dm ValueA1 Choice --json");
  s->callback([&result] { result = show(show_path, show_fields, show_json); });

  static std::string set_path, set_field, set_value;
  auto* t = d->add_subcommand("set", "Set one field through its accessor; says when the value was changed or refused");
  t->add_option("FILE", set_path, "The record file")->required()->check(CLI::ExistingFile);
  t->add_option("FIELD", set_field, "Field name as devmode show prints it; a list element as NAME[INDEX]")->required();
  t->add_option("VALUE", set_value, "Number, 1/0 for a flag, text, or hex bytes for a block")->required();
  t->footer(
      "The field's rule decides what is stored, and set says which it was: stored, replaced\n"
      "by a fixed value, clamped, or refused. Only a refused value exits with 1; it leaves\n"
      "the file unchanged. Numbers are decimal. The file is replaced whole, through a\n"
      "temporary file created exclusively beside it.\n\n"
      "Examples:\n"
      "  prnrelay devmode set printer.dm FlagA2 on\n"
      "  prnrelay devmode set printer.dm Choice[2] 5\n"
      "  prnrelay devmode set printer.dm DeviceName \"PDF Printer\"");
  t->callback([&result] { result = set(set_path, set_field, set_value); });
}

}  // namespace prn::tool
