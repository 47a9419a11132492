// What the driver components rely on for every value of the plain groups
// (values.def), written out by hand as a record independent of the tables:
// the key below the printer, the value name, the kind, the default and the
// bounds. The operation table must agree with it (GoldenRows test); the
// walks over the table test the behaviour each row promises.
#pragma once

#include "settings/settings.h"

#include <climits>

namespace prn::test {

// The rows below fill these fields by position, so their order is part of the table. A field
// inserted in the middle would shift the later values of every row, and the compiler would accept
// that wherever the types still fit. Fields a row leaves out become 0.
struct GoldenRow {
  const char* group;  // as the operation table names it
  // Only group and name together pick out one row: FontCount occurs in four groups, and
  // EmbedAllFonts in both Pdf and Html.
  const char* name;
  // Has no backslash at either end, which is the form the fixture's group_path takes, since that
  // adds the separator itself.
  const char* key;    // below the printer's key
  // The space that ends a prefix belongs to it: "Font " with entry 4 gives the value name "Font
  // 4".
  const char* value;  // the value name; for list entries the prefix of "<prefix><n>"
  // Decides which of the fields after it count. Number rows fill the default and the bounds, text
  // and both password kinds fill the length, and the entry, switch and program rows end here.
  settings::SettingKind kind;
  // Both bounds belong to the range: ColorImageCompression has 207 as its default and as its upper
  // bound. Each number row keeps its default within its bounds, as JpegQuality does with 85 in 1
  // to 100.
  int32_t fallback = 0, lo = 0, hi = 0;  // numbers: the default and the accepted range
  // Being last, it can only be reached by writing out the three numbers before it: 0, 0, 0, 255 is
  // a limit of 255, while a single 255 after the kind would be taken as a default.
  uint32_t max_length = 0;               // texts and passwords: code units; 0 for no limit
};

namespace golden {
using K = settings::SettingKind;
// The minus sign takes one of the 7 units, so the negative side has one digit less: -999999 and
// 9999999 both fill all 7, while -1000000 and 10000000 would need 8.
constexpr int32_t kTextMin = -999999, kTextMax = 9999999;  // numbers whose text fits 7 units
// For the rows directly in this key. The embed lists live in subkeys, and their rows spell out the
// whole path, so a change here has to be repeated there.
constexpr const char* kPdf = "Pdf Settings";
constexpr const char* kHtml = "Html Settings";
// The count and the entries share this key: "Printer count" stands beside "Printer 1", and only
// what follows the space tells them apart.
constexpr const char* kRedirect = "Redirect Printing Settings";
constexpr const char* kPost = "Post Print Settings";
// A subkey of kPost, written out in full, so the two must change together. The doubled backslash
// is a single separator in the string.
constexpr const char* kSharePoint = "Post Print Settings\\SharePoint Settings";
}  // namespace golden

// Being inline, the array is one object for all the files that include this header. A count and
// its list are separate rows, and nothing here ties the number stored in one to the entries
// present in the other.
inline constexpr GoldenRow kGoldenRows[] = {
    {"Pdf", "DocumentTitle", golden::kPdf, "Document Title", golden::K::text, 0, 0, 0, 255},
    {"Pdf", "DocumentSubject", golden::kPdf, "Document Subject", golden::K::text, 0, 0, 0, 255},
    {"Pdf", "DocumentAuthor", golden::kPdf, "Document Author", golden::K::text, 0, 0, 0, 255},
    {"Pdf", "DocumentKeywords", golden::kPdf, "Document Keywords", golden::K::text, 0, 0, 0, 515},
    {"Pdf", "UserPassword", golden::kPdf, "Document User Password", golden::K::password, 0, 0, 0, 63},
    {"Pdf", "OwnerPassword", golden::kPdf, "Document Owner Password", golden::K::password, 0, 0, 0, 63},
    {"Pdf", "StreamCompression", golden::kPdf, "Stream Compression", golden::K::number, 105, 0, 106},
    {"Pdf", "MonoImageCompression", golden::kPdf, "Mono Image Compression", golden::K::number, 307, 0, 308},
    {"Pdf", "ColorImageCompression", golden::kPdf, "Color Image Compression", golden::K::number, 207, 0, 207},
    {"Pdf", "JpegQuality", golden::kPdf, "JPEG Quality", golden::K::number, 85, 1, 100},
    {"Pdf", "Encryption", golden::kPdf, "Document Encryption", golden::K::number, 0, 0, 1},
    {"Pdf", "SecurityFlag", golden::kPdf, "Document Security Flag", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},
    {"Pdf", "EmbedAllFonts", golden::kPdf, "Embed all fonts", golden::K::number, 1, golden::kTextMin,
     golden::kTextMax},
    {"Pdf", "CreateSubset", golden::kPdf, "Create subset", golden::K::number, 1, golden::kTextMin, golden::kTextMax},
    {"Pdf", "EmbedLicensedFonts", golden::kPdf, "Embed licensed fonts", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},
    {"Pdf", "EmbedAdobeFonts", golden::kPdf, "Embed adobe fonts", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},
    {"Pdf", "EmbedWindowsFonts", golden::kPdf, "Embed windows fonts", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},

    {"PdfForceEmbed", "FontCount", "Pdf Settings\\Force Embed Fonts", "Font count", golden::K::number, 0, 0,
     golden::kTextMax},
    {"PdfForceEmbed", "Font", "Pdf Settings\\Force Embed Fonts", "Font ", golden::K::entry},
    {"PdfForbidEmbed", "FontCount", "Pdf Settings\\Forbid Embed Fonts", "Font count", golden::K::number, 0, 0,
     golden::kTextMax},
    {"PdfForbidEmbed", "Font", "Pdf Settings\\Forbid Embed Fonts", "Font ", golden::K::entry},
    {"HtmlForceEmbed", "FontCount", "Html Settings\\Force Embed Fonts", "Font count", golden::K::number, 0, 0,
     golden::kTextMax},
    {"HtmlForceEmbed", "Font", "Html Settings\\Force Embed Fonts", "Font ", golden::K::entry},
    {"HtmlForbidEmbed", "FontCount", "Html Settings\\Forbid Embed Fonts", "Font count", golden::K::number, 0, 0,
     golden::kTextMax},
    {"HtmlForbidEmbed", "Font", "Html Settings\\Forbid Embed Fonts", "Font ", golden::K::entry},

    {"Html", "OutputDirectory", golden::kHtml, "Html content output directory", golden::K::text, 0, 0, 0, 259},
    {"Html", "PageSize", golden::kHtml, "Page size setting", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},
    {"Html", "CssSetting", golden::kHtml, "CSS settings", golden::K::number, 1, golden::kTextMin, golden::kTextMax},
    {"Html", "VectorGraphicsMode", golden::kHtml, "Vector graphics display mode", golden::K::number, 1,
     golden::kTextMin, golden::kTextMax},
    {"Html", "EmbedAllFonts", golden::kHtml, "Embed all fonts", golden::K::number, 1, golden::kTextMin,
     golden::kTextMax},
    {"Html", "CreateSubset", golden::kHtml, "Create subset", golden::K::number, 1, golden::kTextMin,
     golden::kTextMax},
    {"Html", "SeparatePages", golden::kHtml, "Separate pages", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},
    {"Html", "EmbedLicensedFonts", golden::kHtml, "Embed licensed fonts", golden::K::number, 0, golden::kTextMin,
     golden::kTextMax},

    {"Redirect", "PrinterCount", golden::kRedirect, "Printer count", golden::K::number, 0, 0, golden::kTextMax},
    {"Redirect", "Printer", golden::kRedirect, "Printer ", golden::K::entry},
    {"Redirect", "PrintingLogEnabled", golden::kRedirect, "Enable Redirect Printing Log", golden::K::switch_},
    {"Redirect", "PrintingLogFile", golden::kRedirect, "Redirect Printing Log File", golden::K::text, 0, 0, 0, 259},

    {"PostPrint", "OpenOutputFolder", golden::kPost, "Open output folder", golden::K::switch_},
    {"PostPrint", "SendInEmail", golden::kPost, "Send in email", golden::K::switch_},
    {"PostPrint", "ViewInDefaultViewer", golden::kPost, "View in default viewer", golden::K::switch_},
    {"PostPrint", "EmailProgram32", golden::kPost, "Email sending program 32bit", golden::K::program},
    {"PostPrint", "EmailProgram64", golden::kPost, "Email sending program 64bit", golden::K::program},
    {"PostPrint", "SharePointUtility", golden::kPost, "SharePoint utility", golden::K::program},

    {"SharePoint", "Upload", golden::kSharePoint, "SharePoint Upload", golden::K::switch_},
    {"SharePoint", "Silent", golden::kSharePoint, "SharePoint Silent", golden::K::switch_},
    {"SharePoint", "Server", golden::kSharePoint, "SharePoint Server", golden::K::text, 0, 0, 0, 259},
    {"SharePoint", "Directory", golden::kSharePoint, "SharePoint Directory", golden::K::text, 0, 0, 0, 259},
    {"SharePoint", "User", golden::kSharePoint, "SharePoint User", golden::K::text, 0, 0, 0, 259},
    {"SharePoint", "LogFile", golden::kSharePoint, "SharePoint Logfile", golden::K::text, 0, 0, 0, 259},
    {"SharePoint", "Password", golden::kSharePoint, "SharePoint Pass", golden::K::hex_password, 0, 0, 0, 129},
};

}  // namespace prn::test
