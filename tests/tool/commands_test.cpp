// The command line itself (help, version, usage errors) and the devmode and
// settings commands, checked against the record files and the store.
#include "devmode/fields.h"
#include "relay/protocol.h"
#include "settings/settings.h"
#include "support/support.h"
#include "tool/run.h"
#include "tools/common/devmode_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace prn::test::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the command-line tool through run() and judges it by its exit code and the text it leaves
// in out and err. The expected codes are 0 for success, 1 for a value or file that was refused or
// is not set, and 2 for a usage error. Results are then cross-checked past the tool: record files
// are loaded and read with the library's getters, and settings are written by one side and read by
// the other through the shared store. The settings tests take a printer name from unique_name(),
// so their keys do not meet. Inside a test the steps often build on what earlier steps stored, so
// their order matters.
TEST(ToolCommandLine, HelpOnEveryLevelExplainsWithExamples) {
  Output top = run({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const char* command : {"listen", "send", "stop", "devmode", "settings", "demo"})
    EXPECT_THAT(top.out, HasSubstr(command));
  // Each entry is the command path that goes in front of --help. A new subcommand has to be added
  // here by hand to have its help checked.
  const std::vector<std::vector<std::string>> levels = {
      {"listen"}, {"send"}, {"stop"}, {"devmode"}, {"devmode", "new"}, {"devmode", "show"}, {"devmode", "set"},
      {"settings"}, {"settings", "get"}, {"settings", "set"}, {"settings", "list"}, {"demo"}};
  // Taken by value because the list is const and --help is appended to the copy. That also gives
  // one-word levels a second element, so args[1] in the message below exists for {"listen"} too.
  for (auto args : levels) {
    args.push_back("--help");
    Output o = run(args);
    EXPECT_EQ(o.code, 0) << args[0];
    EXPECT_THAT(o.out, HasSubstr("Example")) << args[0] << " " << args[1];
    // Looks for the top-level word only: for {"devmode", "new"} the text searched for is "prnrelay
    // devmode".
    EXPECT_THAT(o.out, HasSubstr("prnrelay " + args[0])) << o.out;
  }
  Output version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  // Pins the major version alone, so a new minor version does not break the test.
  EXPECT_THAT(version.out, HasSubstr("prnrelay 1."));
}

// Every row must exit with 2, name its own problem on the error stream and point to --help. Rows
// where a value is well formed but a field's rule refuses it do not belong here: those exit with 1
// and are covered by the devmode and settings tests.
TEST(ToolCommandLine, BadArgumentsExitWithTwoAndSayWhatIsWrong) {
  const std::string record = scratch("usage.dm");
  // The devmode rows need a real record on disk; otherwise they could fail over the missing file
  // before the bad field or value is looked at.
  ASSERT_EQ(run({"devmode", "new", record}).code, 0);
  // One character more than the limit, the shortest payload that has to be turned down.
  const std::string too_long(protocol::kPayloadMax + 1, 'x'), empty = scratch("empty.bin");
  // The file exists and holds nothing, so the kind 8 row meets the rule on empty data, not a
  // failure to open the file.
  write_bytes(empty, {});
  struct Case {
    std::vector<std::string> args;
    // A fragment expected somewhere in the error text, not the whole message.
    std::string says;
  } cases[] = {
      {{}, "A subcommand is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"send", "p"}, "--kind is required"},
      {{"send", "p", "--kind", "seven"}, "--kind"},
      {{"send", "p", "--kind", "1", "--payload", too_long}, "at most " + std::to_string(protocol::kPayloadMax)},
      {{"send", "p", "--kind", "8", "--bulk-file", empty}, "is empty; kind 8 carries data"},
      {{"send", "p", "--kind", "1970", "--payload", "x"}, "the stop record carries no payload"},
      {{"send", "p", "--kind", "8"}, "kind 8 needs --bulk-file"},
      {{"send", "p", "--kind", "1", "--bulk-file", record}, "--bulk-file belongs to kind 8"},
      {{"send", "p", "--kind", "1", "--request", "r"}, "belong to kind 7"},
      {{"send", "p", "--kind", "9"}, "--raw sends it anyway"},
      {{"send", "p", "--kind", "0"}, "1-8, or 1970"},
      {{"send", "p", "--kind", "0x1"}, "(decimal), not 0x1"},
      {{"send", "p", "--kind", "1", "--payload-file", "-", "--bulk-file", "-"}, "only one"},
      {{"listen", "p", "--count", "0"}, "--count: takes a whole number from 1 to 2147483647"},
      {{"listen"}, "PIPE is required"},
      {{"devmode", "set", record, "NoSuchField", "1"}, "no field named NoSuchField"},
      {{"devmode", "set", record, "FlagA2", "maybe"}, "is a flag"},
      {{"devmode", "set", record, "ValueA1", "-1"}, "from 0 to 4294967295"},
      {{"devmode", "set", record, "ValueA1", "0x20"}, "(decimal)"},
      {{"devmode", "set", record, "ValueA1", " 7"}, "(decimal)"},
      {{"devmode", "set", record, "Choice[0x1]", "1"}, "bad element"},
      {{"devmode", "set", record, "Choice", "1"}, "Choice[INDEX]"},
      {{"devmode", "set", record, "BitsPerPixel", "8"}, "cannot be set"},
      {{"devmode", "show", record, "Nope"}, "no field named Nope"},
      {{"settings", "get", "--printer", "p", "Nope", "X"}, "no group Nope; the groups are: Pdf"},
      {{"settings", "get", "--printer", "p", "Pdf", "Nope"}, "has no value Nope; it has: DocumentTitle"},
      {{"settings", "get", "Pdf", "JpegQuality"}, "--devmode FILE or --printer NAME"},
      {{"settings", "get", "--printer", "p", "--devmode", record, "Pdf", "JpegQuality"}, "excludes"},
      {{"settings", "get", "--printer", "p", "SaveAsSet", "OutputPath"}, "needs --index"},
      {{"settings", "set", "--printer", "p", "Pdf", "JpegQuality", "many"}, "takes a whole number"},
      {{"settings", "set", "--printer", "p", "Pdf", "JpegQuality", "0x20"}, "takes a whole number"},
      {{"settings", "set", "--printer", "p", "SaveAsSet", "OutputPath", "x", "--index", "0x1"}, "(decimal)"},
      {{"settings", "set", "--printer", std::string(33, 'p'), "Pdf", "JpegQuality", "5"}, "1 to 32 characters"},
      // An unknown option is named before anything is found missing.
      {{"listen", ""}, "a pipe needs a name"},
      {{"send", "\\\\.\\pipe\\", "--kind", "1"}, "a pipe needs a name"},
      {{"--verison"}, "unknown option --verison (did you mean --version?)"},
      {{"-v"}, "unknown option -v"},
      {{"send", "p", "--kidn", "1"}, "send: unknown option --kidn (did you mean --kind?)"},
      {{"devmode", "set", record, "DeviceName", "-draft"}, "put -- before values that start with -"},
      {{"send", "p", "--kind", "1", "--payload", "-x"}, "written --payload=-x"},
      {{"send", "p", "--kind", "7", "--save-reply", ""}, "an empty path names no file"},
      {{"devmode", "new", ""}, "an empty path names no file"},
  };
  for (const Case& c : cases) {
    Output o = run(c.args);
    std::string shown;
    // Arguments over 40 characters are cut for the failure message; the oversized payload would
    // otherwise fill the log.
    for (const auto& a : c.args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    EXPECT_EQ(o.code, 2) << shown << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.says)) << shown;
    EXPECT_THAT(o.err, HasSubstr("--help")) << shown;
  }
}

// One `devmode set FILE FIELD VALUE`: its exit code and what it says.
struct SetStep {
  // FIELD and then VALUE. Both must be present, since the failure message reads set[0] and set[1].
  std::vector<std::string> set;
  int code;
  // Looked for in standard output and error joined together, so a step need not say which stream
  // carries its message. A trailing newline in the text proves that nothing such as "(asked for
  // ...)" follows the value.
  std::string says;
};

// Runs the steps in order on one file; a refused value leaves the file as
// it was.
void expect_set_steps(const std::string& path, const std::vector<SetStep>& steps) {
  // All steps work on the same file, so each starts from what the earlier ones stored. Moving a
  // step can change the "it keeps" value that a later refusal reports.
  for (const SetStep& s : steps) {
    std::vector<std::string> args{"devmode", "set", path};
    args.insert(args.end(), s.set.begin(), s.set.end());
    // Read afresh for each step, just before the command, so a refusal is compared with the state
    // left by the previous step and not with the file as first created.
    const std::string before = read_text(path);
    Output o = run(args);
    EXPECT_EQ(o.code, s.code) << s.set[0] << " " << s.set[1].substr(0, 12) << ": " << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr(s.says)) << s.set[0];
    if (s.code != 0) {
      EXPECT_EQ(read_text(path), before) << s.set[0] << ": a refused value changes nothing";
    }
  }
}

// Values go in through `devmode set`, then come back by two routes: the library's getters on the
// loaded file, and the tool's own `devmode show`.
TEST(ToolDevmode, NewSetShowRoundTripThroughTheFile) {
  const std::string path = scratch("round.dm");
  ASSERT_EQ(run({"devmode", "new", path}).code, 0);
  // DeviceName is set twice and the later value is the one the JSON check expects. ValueA3 is
  // asked for 150 but stored as 99, and the getter check below relies on that replaced value.
  expect_set_steps(path, {
      {{"ValueA1", "7"}, 0, "ValueA1 = 7"},
      {{"TextB1", "Invoice \xC3\xA9t\xC3\xA9"}, 0, "TextB1 = \"Invoice \xC3\xA9t\xC3\xA9\""},
      {{"FlagA2", "on"}, 0, "FlagA2 = 1"},
      {{"Choice[2]", "5"}, 0, "Choice[2] = 5"},
      {{"DeviceName", "say \"hi\" C:\\o"}, 0, "DeviceName = \"say \\\"hi\\\" C:\\o\""},  // quotes stay readable
      {{"DeviceName", "PDF Printer"}, 0, "DeviceName = \"PDF Printer\""},
      {{"ValueA3", "150"}, 0, "ValueA3 = 99 (asked for 150"},   // replaced by the accessor
      {{"ValueC1", "200"}, 1, "ValueC1 refused 200 (the field takes 0..100); it keeps 0"},
  });

  // Loads the file without running the tool, so an error made alike by `set` and `show` cannot
  // cancel itself out.
  prn::tools::DevModeBytes record;
  ASSERT_TRUE(prn::tools::load_devmode(path, record));
  EXPECT_EQ(GetValueA1(record.record()), 7u);
  EXPECT_EQ(GetFlagA2(record.record()), 1);
  EXPECT_EQ(GetChoice(record.record(), 2), 5u);
  EXPECT_EQ(GetValueA3(record.record()), 99u);

  Output shown = run({"devmode", "show", path, "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // Counting newlines proves the one-line form; the parser below would accept JSON spread over
  // several lines as well.
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 1) << "one line, like every --json";
  auto j = nlohmann::json::parse(shown.out);
  EXPECT_EQ(j["ValueA1"], 7);
  EXPECT_EQ(j["TextB1"], "Invoice \xC3\xA9t\xC3\xA9");
  // The index counts from 0: Choice[2] = 5 fills the third element and leaves the others at 0.
  EXPECT_EQ(j["Choice"], nlohmann::json::parse("[0,0,5,0,0,0,0,0]"));
  EXPECT_EQ(j["DeviceName"], "PDF Printer");
  EXPECT_EQ(j["BlockC"].get<std::string>().size(), 184u);
  // Tied to the field table's count, so a field that is added there but left out of the JSON
  // output fails here.
  EXPECT_EQ(j.size(), static_cast<size_t>(devmode::kFieldCount)) << "every field by name";

  // Naming fields narrows the output. FlagA2 was switched on above, so its absence comes from the
  // filter and not from an unset value.
  Output plain = run({"devmode", "show", path, "ValueA1", "TextB1"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_THAT(plain.out, HasSubstr("ValueA1"));
  EXPECT_THAT(plain.out, Not(HasSubstr("FlagA2")));

  // An existing file is not replaced without --force; a short file is no record.
  const std::string kept = read_text(path);
  EXPECT_EQ(run({"devmode", "new", path}).code, 1);
  EXPECT_EQ(read_text(path), kept);
  const std::string short_file = scratch("short.dm");
  // 100 zero bytes, too short for a record; the error has to give the size that was found.
  write_bytes(short_file, std::vector<uint8_t>(100));
  Output bad = run({"devmode", "show", short_file});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("100 bytes"));
}

// What set says and its exit code come from the field's rule: a value
// replaced or clamped is stored (exit 0) even when the bytes do not change;
// only a refusal exits with 1 and leaves the file as it was.
TEST(ToolDevmode, SetReportsWhatTheFieldsRuleDid) {
  const std::string path = scratch("rules.dm");
  ASSERT_EQ(run({"devmode", "new", path}).code, 0);
  const std::string long_text(200, 'x');
  // The length comes from the field table, so this stays the first refused length if the field's
  // size changes. TextB1 refuses a text that is too long, while TextC1 in the same list clamps
  // one.
  const std::string too_long_b1(devmode::find_field("TextB1")->count, 'y');
  // The order carries meaning. ValueA1 holds 19 when 39 is asked for, so the replacement stores
  // the same value again and still exits with 0. ValueC1 is refused 200 while it holds 0, before
  // 30 is stored. The PrintQuality refusal comes after the replacement by 600, which must survive
  // it.
  expect_set_steps(path, {
      {{"ValueA1", "19"}, 0, "ValueA1 = 19\n"},
      {{"ValueA1", "39"}, 0, "ValueA1 = 19 (asked for 39: replaced by 19; the field takes 0..38)"},
      {{"ValueB1", "7"}, 0, "ValueB1 = 0 (asked for 7: replaced by 0; the field takes 0..6)"},
      {{"ValueA3", "100"}, 0, "ValueA3 = 99 (asked for 100: replaced by 99"},
      {{"ValueA3", "100"}, 0, "ValueA3 = 99 (asked for 100: replaced by 99"},
      {{"ValueA5", "500"}, 0, "ValueA5 = 500; its getter reports 199 (stored values outside 0..199 read as 199)"},
      {{"TextC1", long_text}, 0, "(asked for 200 characters: clamped to 127 characters"},
      {{"TextC1", long_text}, 0, "(asked for 200 characters: clamped to 127 characters"},
      {{"FlagA3", "on"}, 0, "FlagA3 = 8\n"},
      {{"FlagA3", "on"}, 0, "FlagA3 = 8\n"},
      {{"ColorDepthIndex", "9"}, 0, "ColorDepthIndex = 3 (asked for 9: clamped to 3"},
      {{"PrintQuality", "-4"}, 0, "PrintQuality = 600 (asked for -4: replaced by 600"},
      {{"ValueA1", "010"}, 0, "ValueA1 = 10\n"},
      {{"ValueC1", "200"}, 1, "ValueC1 refused 200 (the field takes 0..100); it keeps 0"},
      {{"ValueC1", "30"}, 0, "ValueC1 = 30\n"},
      {{"TextB1", too_long_b1}, 1, "TextB1 refused " + std::to_string(too_long_b1.size()) + " characters (at most"},
      {{"Choice[1]", "10"}, 1, "Choice[1] refused 10 (elements take 0..9); it keeps 0"},
      {{"PrintQuality", "-32768"}, 1, "PrintQuality refused -32768"},
  });
  prn::tools::DevModeBytes record;
  ASSERT_TRUE(prn::tools::load_devmode(path, record));
  // Read as octal, 010 would be 8; the getter has to return 10.
  EXPECT_EQ(GetValueA1(record.record()), 10u) << "010 is ten";
  EXPECT_EQ(GetValueA3(record.record()), 99u);
  EXPECT_EQ(GetPrintQuality(record.record()), 600);
  EXPECT_EQ(GetValueC1(record.record()), 30u);
}

// Fills `d` with a new record named after the printer and returns the pointer that d.record()
// gives. Keep `d` alive and do not assign to it while the pointer is in use. The device name is
// what links the record to the settings that the tool stores under --printer.
DriverDevMode* printer_record(prn::tools::DevModeBytes& d, const std::string& printer) {
  d = prn::tools::new_devmode();
  devmode::set_device_name(d.record(), W(printer).c_str());
  return d.record();
}

// A refusal says which rule refused the value; an option that does not
// apply is a usage error; a switch takes numbers as the stored format does.
TEST(ToolSettings, RefusalsNameTheRuleThatRefused) {
  const std::string printer = U8(unique_name("tr"));
  // The code tells two kinds of failure apart. JpegQuality 0 is a readable number that the
  // setting's rule refuses, so it exits with 1; 99999999999 does not fit in 32 bits and exits with
  // 2. The switch stores 1 as "Yes" and 7 as "No". In the UserPassword row the literal is split
  // after \x1b because the following b would otherwise be read as another hex digit.
  struct Case {
    std::vector<std::string> set;
    int code;
    std::string says;
  } cases[] = {
      {{"Pdf", "JpegQuality", "0"}, 1, "refused \"0\": it takes 1 to 100"},
      {{"Pdf", "JpegQuality", "99999999999"}, 2, "takes a whole number from 1 to 100"},
      {{"Pdf", "DocumentTitle", std::string(256, 't')}, 1, "it has 256 characters; at most 255 are taken"},
      {{"Pdf", "UserPassword", "a\x1b" "b"}, 1, "it holds U+001B"},
      {{"SharePoint", "Password", "\xE2\x82\xAC"}, 1, "U+0000 to U+00FF"},
      {{"Pdf", "JpegQuality", "5", "--index", "2"}, 2, "Pdf JpegQuality is a single value and takes no --index"},
      {{"Pdf", "JpegQuality", "5", "--name", "Prefix"}, 2, "--name belongs to Bates FormatValue"},
      {{"Redirect", "PrintingLogEnabled", "7"}, 0, "Redirect PrintingLogEnabled = \"No\""},
      {{"Redirect", "PrintingLogEnabled", "1"}, 0, "Redirect PrintingLogEnabled = \"Yes\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"settings", "set", "--printer", printer};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Output o = run(args);
    EXPECT_EQ(o.code, c.code) << c.set[1] << ": " << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr(c.says)) << c.set[1];
  }
  // The printer name becomes one part of a registry key path, where a backslash separates keys. It
  // is run outside the table because the table's rows share one valid printer name.
  Output key = run({"settings", "set", "--printer", "\\", "Pdf", "JpegQuality", "5"});
  EXPECT_EQ(key.code, 2);
  EXPECT_THAT(key.err, HasSubstr("a printer name cannot hold \\"));

  // The Bates format count is a line of its own, not format 0's value.
  ASSERT_EQ(run({"settings", "set", "--printer", printer, "Bates", "FormatValue", "BN-", "--index", "1", "--name",
                 "Prefix"})
                .code,
            0);
  // Only format 1 was stored. The listing must show the count under its own name and must not make
  // up an entry for format 0.
  Output listed = run({"settings", "list", "--printer", printer, "Bates"});
  EXPECT_THAT(listed.out, HasSubstr("Bates FormatCount = "));
  EXPECT_THAT(listed.out, Not(HasSubstr("FormatValue[0]")));
}

// Checks both directions between tool and library: a number set by the tool is read by the getter,
// and a title set by the library is read by the tool. Indexed values follow, and then the whole
// printer is listed.
TEST(ToolSettings, SetAndGetRoundTripThroughTheStore) {
  const std::string printer = U8(unique_name("tp"));
  prn::tools::DevModeBytes d;
  const DriverDevMode* r = printer_record(d, printer);

  // The tool writes; the store answers the library's own getters.
  EXPECT_EQ(run({"settings", "set", "--printer", printer, "Pdf", "JpegQuality", "42"}).code, 0);
  // Starts at 0, which is outside the accepted 1 to 100, so a getter that writes nothing cannot
  // pass for the stored 42.
  int32_t quality = 0;
  GetPdfJpegQuality(r, &quality);
  EXPECT_EQ(quality, 42);
  // 101 is the first value above the range. The refusal must leave the stored 42 in place.
  Output refused = run({"settings", "set", "--printer", printer, "Pdf", "JpegQuality", "101"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("refused"));
  GetPdfJpegQuality(r, &quality);
  EXPECT_EQ(quality, 42);

  // The library writes; the tool reads, by printer name and by record file.
  ASSERT_EQ(SetPdfDocumentTitle(r, WSTR("Annual report")), 1);
  const std::string file = scratch("printer.dm");
  write_bytes(file, std::vector<uint8_t>(d.bytes.begin(), d.bytes.end()));
  // Both ways of naming the printer must give the same line. The record file works because
  // printer_record() put the printer's name into it.
  for (const auto& who : {std::vector<std::string>{"--printer", printer}, std::vector<std::string>{"--devmode", file}}) {
    std::vector<std::string> args{"settings", "get"};
    args.insert(args.end(), who.begin(), who.end());
    // Lower case on purpose: names are matched without regard to case, and the output still shows
    // the usual spelling.
    args.insert(args.end(), {"pdf", "documenttitle"});
    Output o = run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Pdf DocumentTitle = \"Annual report\"\n");
  }

  // Indexed values: a list entry, a numbered Save-As set, a Bates format.
  EXPECT_EQ(run({"settings", "set", "--printer", printer, "PdfForceEmbed", "Font", "Arial", "--index", "0"}).code, 0);
  EXPECT_EQ(run({"settings", "set", "--printer", printer, "SaveAsSet", "OutputPath", "C:\\out", "--index", "3"}).code, 0);
  EXPECT_EQ(run({"settings", "set", "--printer", printer, "Bates", "FormatValue", "BN-", "--index", "1", "--name",
                 "Prefix"}).code,
            0);
  Output listed = run({"settings", "list", "--printer", printer});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Most of these lines come from the steps above, each with the index it was stored under.
  // DocumentAuthor was never set, and `list` still names it and exits with 0.
  for (const char* line : {"Pdf JpegQuality = 42\n", "Pdf DocumentTitle = \"Annual report\"\n",
                           "PdfForceEmbed Font[0] = \"Arial\"\n", "SaveAsSet OutputPath[3] = \"C:\\out\"\n",
                           "Bates FormatValue[1] \"Prefix\" = \"BN-\"\n", "Pdf DocumentAuthor = (not set)\n"})
    EXPECT_THAT(listed.out, HasSubstr(line));
  EXPECT_THAT(listed.out, Not(HasSubstr("Font[1]")));

  // Asking for one unset value is a failure with exit code 1, unlike the listing above, which only
  // marks the same value as not set.
  Output missing = run({"settings", "get", "--printer", printer, "Pdf", "DocumentAuthor"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("is not set"));
}

// Covers text that other conventions would read differently: a leading zero does not mean octal,
// neither in a value nor in --index, and a leading slash does not start an option.
TEST(ToolSettings, NumbersAreDecimalAndSlashesAreValues) {
  const std::string printer = U8(unique_name("dec"));
  prn::tools::DevModeBytes d;
  const DriverDevMode* r = printer_record(d, printer);
  EXPECT_EQ(run({"settings", "set", "--printer", printer, "Pdf", "JpegQuality", "010"}).code, 0);
  int32_t quality = 0;
  GetPdfJpegQuality(r, &quality);
  EXPECT_EQ(quality, 10) << "010 is ten";
  Output o = run({"settings", "set", "--printer", printer, "SaveAsSet", "OutputPath", "C:\\ten", "--index", "010"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "SaveAsSet OutputPath[10] = \"C:\\ten\"\n");

  // A leading slash is a value on both legs, not a Windows-style option.
  o = run({"settings", "set", "--printer", printer, "SharePoint", "Directory", "/sites/docs"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "SharePoint Directory = \"/sites/docs\"\n");
  o = run({"settings", "set", "--printer", printer, "Pdf", "DocumentTitle", "/help"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Reads the title back to prove that "/help" was stored as text and did not merely print help
  // with exit code 0.
  EXPECT_EQ(run({"settings", "get", "--printer", printer, "Pdf", "DocumentTitle"}).out,
            "Pdf DocumentTitle = \"/help\"\n");

  // An unset value: --json prints it as list does, with a null value.
  o = run({"settings", "get", "--printer", printer, "Pdf", "DocumentAuthor", "--json"});
  EXPECT_EQ(o.code, 1);
  // Has to stop the test here: parsing an empty string would throw and hide the tool's own error
  // text.
  ASSERT_FALSE(o.out.empty()) << o.err;
  auto j = nlohmann::json::parse(o.out);
  EXPECT_TRUE(j["value"].is_null());
  EXPECT_EQ(j["name"], "DocumentAuthor");
}

// "-" takes the value from standard input: one line, never cut to one.
TEST(ToolSettings, PipedValueIsOneLineOrRefused) {
  const std::string printer = U8(unique_name("pipe"));
  prn::tools::DevModeBytes d;
  const DriverDevMode* r = printer_record(d, printer);
  // The rows share one printer and run in order. The two failing inputs come last and expect
  // "third", the title left by the row before them, which shows that a refused input does not
  // overwrite the stored value. One line ending, \n or \r\n, is removed from the input and a
  // missing one is accepted.
  struct Case {
    std::string input;
    int code;
    std::string stored;  // what the getter answers afterwards
  } cases[] = {
      {"first\n", 0, "first"},
      {"second\r\n", 0, "second"},
      {"third", 0, "third"},
      {"line one\nline two\n", 2, "third"},
      {"", 1, "third"},
  };
  for (const Case& c : cases) {
    Output o = run({"settings", "set", "--printer", printer, "Pdf", "DocumentTitle", "-"}, c.input);
    EXPECT_EQ(o.code, c.code) << c.input << o.err;
    // Room for the longest title, 255 characters, and a terminating zero.
    std::vector<WCHAR> buffer(256, 0);
    // The size is in bytes, not characters. It is passed by pointer, so it is set again for each
    // row and not carried over from the last call.
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    ASSERT_EQ(GetPdfDocumentTitle(r, buffer.data(), &size), 1);
    EXPECT_EQ(U8(buffer.data()), c.stored) << c.input;
  }
}

// Stores a password by each route, through the library, on standard input and as an argument, and
// checks that the tool shows a mask in its place until --show-passwords is given.
TEST(ToolSettings, PasswordsStayMaskedUnlessAskedFor) {
  const std::string printer = U8(unique_name("pw"));
  prn::tools::DevModeBytes d;
  const DriverDevMode* r = printer_record(d, printer);
  const std::string secret = "Tr0ub4dor&3";
  ASSERT_EQ(SetPdfUserPassword(r, W(secret).c_str()), 1);
  // Typed on standard input, so it never stands on the command line.
  Output typed = run({"settings", "set", "--printer", printer, "SharePoint", "Password", "-"}, secret + "\n");
  EXPECT_EQ(typed.code, 0) << typed.err;

  // The last row is more than a view: it stores OwnerPassword, which the final check expects to
  // find. It also shows that `set` masks the value when it reports what it stored.
  const std::vector<std::vector<std::string>> views = {
      {"settings", "list", "--printer", printer},
      {"settings", "list", "--printer", printer, "--json"},
      {"settings", "get", "--printer", printer, "Pdf", "UserPassword"},
      {"settings", "get", "--printer", printer, "SharePoint", "Password", "--json"},
      {"settings", "set", "--printer", printer, "Pdf", "OwnerPassword", secret},
  };
  for (const auto& v : views) {
    Output o = run(v);
    EXPECT_EQ(o.code, 0) << o.err;
    // Both streams are searched, so the password cannot slip out in a warning either.
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(secret))) << v[1];
    EXPECT_THAT(o.out, HasSubstr("********")) << v[1];
  }
  Output shown = run({"settings", "get", "--printer", printer, "SharePoint", "Password", "--show-passwords"});
  EXPECT_EQ(shown.out, "SharePoint Password = \"" + secret + "\"\n");
  shown = run({"settings", "list", "--printer", printer, "Pdf", "--show-passwords"});
  EXPECT_THAT(shown.out, HasSubstr("Pdf UserPassword = \"" + secret + "\""));
  EXPECT_THAT(shown.out, HasSubstr("Pdf OwnerPassword = \"" + secret + "\""));
}

}  // namespace
}  // namespace prn::test::tool

namespace prn::test::tool {
namespace {

// With the protected-mode flag on, the getters read Save-As sets below a per-user root. `settings
// list` must look for the numbered keys in that same place, or it would miss sets that the getters
// do find.
TEST(ToolSettings, ListFindsSaveAsSetsWhereTheGettersReadThem) {
  const std::string printer = U8(unique_name("pm"));
  prn::tools::DevModeBytes d = prn::tools::new_devmode();
  devmode::set_device_name(d.record(), W(printer).c_str());
  devmode::set_protected_mode_root(d.record(), true);
  // The same SID has to stand in the key path below; the two are matched as text, so change them
  // together.
  devmode::set_user_sid(d.record(), WSTR("S-1-5-21-7"));
  const std::string file = scratch("protected.dm");
  write_bytes(file, d.bytes);

  // A set stored below the browser's per-user root, where a protected-mode
  // record's set reads look.
  const wstring key = W("Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER\\S-1-5-21-7\\") +
                      SettingsRootKey + W("\\" + printer + "\\Save As Option Settings\\5");
  HKEY k = nullptr;
  // RegCreateKeyExW also creates the missing keys along the path, so the whole chain down to set 5
  // comes from this one call.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const wstring path = W("D:\\scans");
  ASSERT_EQ(RegSetValueExW(k, W("Output Path").c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.data()),
                           static_cast<DWORD>(path.size() * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);

  // Uses --devmode because the record file carries the flag and the SID that lead to this root; a
  // printer name alone does not.
  Output o = run({"settings", "list", "--devmode", file, "SaveAsSet", "OutputPath"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The index 5 comes from the name of the key. Comparing the whole output also proves that
  // nothing else is listed.
  EXPECT_EQ(o.out, "SaveAsSet OutputPath[5] = \"D:\\scans\"\n");
}

// A numbered set under a key the getters never write ("010" is not how they
// name set 10) is listed under its own key name, with its stored value.
TEST(ToolSettings, ListShowsSetsUnderKeysNotInCanonicalForm) {
  const std::string printer = U8(unique_name("odd"));
  // Ends with a backslash so that a set's key name can be appended directly.
  const wstring below = SettingsRootKey + W("\\" + printer + "\\Save As Option Settings\\");
  const wstring path = W("E:\\odd");
  // "7" is the ordinary form and serves as the comparison for "010".
  for (const char* name : {"010", "7"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (below + W(name)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // The key's name is part of the value, giving E:\odd010 and E:\odd7, so each listed line shows
    // which key it was read from.
    const wstring value = path + W(name);
    ASSERT_EQ(RegSetValueExW(k, W("Output Path").c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size() * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  Output o = run({"settings", "list", "--printer", printer, "SaveAsSet", "OutputPath"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Quotes mark a key name shown as it stands, while a plain number is a set index that can be
  // passed to --index. Showing 010 as [10] would point to a key "10" that does not exist here.
  EXPECT_THAT(o.out, HasSubstr("SaveAsSet OutputPath[\"010\"] = \"E:\\odd010\"\n"));
  EXPECT_THAT(o.out, HasSubstr("SaveAsSet OutputPath[7] = \"E:\\odd7\"\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("OutputPath[10]")));
  Output j = run({"settings", "list", "--printer", printer, "SaveAsSet", "OutputPath", "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  // The set is a JSON string in this case; as a number it would lose the leading zero and no
  // longer name the key.
  EXPECT_THAT(j.out, HasSubstr("\"set\":\"010\""));
}

}  // namespace
}  // namespace prn::test::tool
