// The registry below HKEY_CURRENT_USER: dispositions and the rights each
// access mask gives, value sizes and the REG_SZ terminator, REG_DWORD sizes,
// enumeration order and buffers, RegQueryInfoKeyW, deletion and deleted
// keys, names and their case and length, volatile keys.
//
// Every case works below a key of its own inside one key per run
// ("Software\<unique name>"), which the last case deletes.
#include "conformance/conformance.h"

#include <vector>

namespace prn::conformance {
namespace {

std::string ascii(const WCHAR* s, size_t n) {
  std::string a;
  for (size_t i = 0; i < n; i++) a += s[i] >= 0x20 && s[i] < 0x7f ? static_cast<char>(s[i]) : '?';
  return a;
}

// Names in the order the registry gives them, one call of next(index,
// name, size) each, until one fails; *end is what that one answered.
template <typename Next>
std::vector<wstring> enumerate(Next next, LSTATUS* end) {
  std::vector<wstring> out;
  // The loop has no bound of its own and relies on next failing at some index. Running out of
  // items is the usual end, but any other error ends it too, which is why callers can ask for the
  // status.
  for (DWORD i = 0;; i++) {
    WCHAR name[512];
    // Reset on every round, because the call replaces the capacity with the length of the name it
    // wrote. A name of 512 units or more does not fit with its null and ends the enumeration
    // early.
    DWORD n = 512;
    LSTATUS r = next(i, name, &n);
    if (r != ERROR_SUCCESS) {
      if (end) *end = r;
      return out;
    }
    // After success n is the length without the terminator, so the string is built from it
    // directly.
    out.emplace_back(name, n);
  }
}

// Only borrows k; the caller still owns it and closes it. Pass end to learn which status stopped
// the enumeration.
std::vector<wstring> key_names(HKEY k, LSTATUS* end = nullptr) {
  return enumerate(
      [k](DWORD i, WCHAR* name, DWORD* n) { return RegEnumKeyExW(k, i, name, n, nullptr, nullptr, nullptr, nullptr); },
      end);
}

std::vector<wstring> value_names(HKEY k, LSTATUS* end = nullptr) {
  return enumerate(
      [k](DWORD i, WCHAR* name, DWORD* n) { return RegEnumValueW(k, i, name, n, nullptr, nullptr, nullptr, nullptr); },
      end);
}

// Deletes a key and everything below it.
void delete_tree(HKEY base, const wstring& path) {
  HKEY k;
  // A key that is missing or cannot be opened ends this branch silently, so calling this for a
  // path that is already gone does no harm.
  if (RegOpenKeyExW(base, path.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  // key_names returns the whole list before the first deletion. Deleting while enumerating by
  // index would shift the remaining children down and skip some. Children go first because
  // RegDeleteKeyW refuses a key that still has subkeys.
  for (const wstring& child : key_names(k)) delete_tree(k, child);
  // Closed before the deletion, since a deleted key lingers until its last handle is closed.
  RegCloseKey(k);
  RegDeleteKeyW(base, path.c_str());
}

const wstring& run_path() {
  // Built once, on the first call, so that every case and the cleanup get the same unique name.
  // Calling unique_name each time could give each case a different run key.
  static const wstring path = W("Software\\") + unique_name("registry");
  return path;
}

LSTATUS create(HKEY base, const wstring& path, HKEY* out, DWORD options = REG_OPTION_NON_VOLATILE,
               DWORD* disposition = nullptr) {
  // RegCreateKeyExW also makes the missing keys along the path, which is how the first case brings
  // the run's key into being. On success the caller owns *out and must close it.
  return RegCreateKeyExW(base, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, out, disposition);
}

LSTATUS open(HKEY base, const wstring& path, REGSAM access, HKEY* out) {
  return RegOpenKeyExW(base, path.c_str(), 0, access, out);
}

// Creates a key (closing it at once) and answers the status.
LSTATUS make_key(HKEY base, const wstring& path, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY k = nullptr;
  LSTATUS r = create(base, path, &k, options);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  return r;
}

// Only tells whether the path opens with the given access; the handle is closed again at once. An
// empty path asks for a fresh handle to base itself.
LSTATUS open_status(HKEY base, const wstring& path, REGSAM access = KEY_READ) {
  HKEY k = nullptr;
  LSTATUS r = open(base, path, access, &k);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  return r;
}

// size counts bytes, not characters, and both it and data go through unchecked, so that cases can
// pass odd counts and null pointers on purpose.
LSTATUS set_value(HKEY k, const wstring& name, DWORD type, const void* data, DWORD size) {
  return RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
}

LSTATUS set_dword(HKEY k, const wstring& name, DWORD value) { return set_value(k, name, REG_DWORD, &value, 4); }

// The case's own key, below the run's key; deleted with all below it.
class CaseKey {
 public:
  // Creating the key also creates the run's key above it when needed. The status is not kept; if
  // the creation fails, the results of the case's later calls show it.
  explicit CaseKey(const char* name) : path_(run_path() + W("\\") + W(name)) { create(HKEY_CURRENT_USER, path_, &key_); }
  ~CaseKey() {
    // The case's own handle goes first, then the tree is deleted by path through fresh handles.
    // Cases declare their CaseKey before any other handle and close those handles themselves, so
    // this runs last.
    RegCloseKey(key_);
    delete_tree(HKEY_CURRENT_USER, path_);
  }
  HKEY get() const { return key_; }
  const wstring& path() const { return path_; }

 private:
  wstring path_;
  HKEY key_ = nullptr;
};

// Gives one "key=a,b" field in the order of the list, which makes the enumeration order part of
// the result. An empty list gives "key=-".
std::string names(const char* key, const std::vector<wstring>& list) {
  std::string s;
  for (const wstring& n : list) s += (s.empty() ? "" : ",") + ascii(n.data(), n.size());
  return std::string(key) + "=" + (s.empty() ? "-" : s);
}

// ---- Keys, dispositions and access ----------------------------------------------------

void create_and_open() {
  CaseKey c("create_and_open");
  HKEY k = nullptr;
  DWORD d = 0;
  // Both a and b are missing here, so one call has to make two levels. The disposition speaks of
  // the last key of the path: 1 (REG_CREATED_NEW_KEY) now, and 2 (REG_OPENED_EXISTING_KEY) when
  // the same call is repeated below.
  LSTATUS r = create(c.get(), W("a\\b"), &k, REG_OPTION_NON_VOLATILE, &d);
  report("create_two_levels", join(status(r), num("disposition", d)));
  HKEY k2 = nullptr;
  r = create(c.get(), W("a\\b"), &k2, REG_OPTION_NON_VOLATILE, &d);
  report("create_again", join(status(r), num("disposition", d)));
  RegCloseKey(k2);
  report("open", status(open_status(c.get(), W("a\\b"))));
  // A non-null marker, so that out_null shows whether the failing open itself wrote null to the
  // output.
  k2 = reinterpret_cast<HKEY>(1);
  r = open(c.get(), W("a\\missing"), KEY_READ, &k2);
  report("open_missing", join(status(r), num("out_null", k2 == nullptr)));
  r = RegCreateKeyW(c.get(), W("c").c_str(), &k2);
  report("RegCreateKeyW", status(r));
  RegCloseKey(k2);
  report("open_empty_path", status(open_status(c.get(), W(""))));
  RegCloseKey(k);
  // The second close of the same handle is intended. No call stands between the two, so this
  // thread cannot have been given the same handle value for another key in the meantime.
  report("close_again", status(RegCloseKey(k)));
  // The destructor of c still goes through HKEY_CURRENT_USER after this, so the predefined root
  // has to remain usable once it has been closed.
  report("close_root", status(RegCloseKey(HKEY_CURRENT_USER)));
}

struct Access {
  const char* name;
  REGSAM access;
};
// The first four rows ask for one right each. KEY_READ and KEY_WRITE are combinations: the former
// includes query and enumerate, the latter set value and create subkey. The last row asks for no
// right at all.
constexpr Access kAccess[] = {
    {"query_value", KEY_QUERY_VALUE},
    {"set_value", KEY_SET_VALUE},
    {"create_sub_key", KEY_CREATE_SUB_KEY},
    {"enumerate_sub_keys", KEY_ENUMERATE_SUB_KEYS},
    {"read", KEY_READ},
    {"write", KEY_WRITE},
    {"all_access", KEY_ALL_ACCESS},
    {"none", 0},
};

// What a key opened with each access mask lets its holder do.
void access_rights() {
  CaseKey c("access_rights");
  // The fixtures are made through c's own handle, which has KEY_ALL_ACCESS, so a refusal further
  // down comes from the mask under test and not from the setup.
  set_dword(c.get(), W("v"), 1);
  make_key(c.get(), W("sub"));
  for (const Access& a : kAccess) {
    // Made anew in each round, as the round before deletes it whether or not its own handle could.
    make_key(c.get(), W("doomed"));
    HKEY k;
    // Opens the case's key a second time by its full path, so that k carries only the rights of
    // this row while c keeps its own.
    LSTATUS o = open(HKEY_CURRENT_USER, c.path(), a.access, &k);
    if (o != ERROR_SUCCESS) {
      report(a.name, join("open", status(o)));
      continue;
    }
    DWORD v, size = 4;
    LSTATUS query = RegQueryValueExW(k, W("v").c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    LSTATUS set = set_dword(k, W("w"), 1);
    WCHAR name[16];
    DWORD n = 16;
    LSTATUS enum_keys = RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
    // The key enumeration has used n as output, so the capacity must be given again before the
    // next call.
    n = 16;
    LSTATUS enum_values = RegEnumValueW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
    DWORD count;
    LSTATUS info = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
    LSTATUS create_key = make_key(k, W("made"));
    // The value w is there only if the set above was allowed, because every round ends by removing
    // it. Read this status together with "set".
    LSTATUS delete_value = RegDeleteValueW(k, W("w").c_str());
    LSTATUS delete_key = RegDeleteKeyW(k, W("doomed").c_str());
    report(a.name, join(num("query", query), num("set", set), num("enum_keys", enum_keys),
                        num("enum_values", enum_values), num("info", info)));
    report(std::string(a.name) + "_below", join(num("create", create_key), num("delete_value", delete_value),
                                                num("delete_key", delete_key)));
    RegCloseKey(k);
    // Puts the key back to v and sub through the handle with full access, whatever the row managed
    // to do. Statuses are ignored, since some of these are usually gone already. Without this, one
    // row's leftovers would change the next row's results.
    RegDeleteValueW(c.get(), W("w").c_str());
    RegDeleteKeyW(c.get(), W("made").c_str());
    RegDeleteKeyW(c.get(), W("doomed").c_str());
  }
}

// ---- Value sizes ------------------------------------------------------------------------

void value_sizes() {
  CaseKey c("value_sizes");
  const BYTE bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  set_value(c.get(), W("bin"), REG_BINARY, bytes, 10);
  const wstring name = W("bin");
  DWORD type = 99, size = 0;
  // Asking with a null buffer is the way to learn a value's size: the call succeeds and gives 10
  // here. The 99 in type shows whether the type was written as well.
  LSTATUS r = RegQueryValueExW(c.get(), name.c_str(), nullptr, &type, nullptr, &size);
  report("no_buffer", join(status(r), num("size", size), num("type", type)));
  BYTE buf[20];
  for (BYTE& b : buf) b = 0xEE;
  // Four bytes are too few for the ten stored, so the call should answer ERROR_MORE_DATA and put
  // the needed size in place of the 4.
  size = 4;
  r = RegQueryValueExW(c.get(), name.c_str(), nullptr, &type, buf, &size);
  report("too_small", join(status(r), num("size", size)));
  size = 10;
  r = RegQueryValueExW(c.get(), name.c_str(), nullptr, nullptr, buf, &size);
  report("exact", join(status(r), num("size", size), data(buf, 10)));
  size = 20;
  // The value fills buf[0] to buf[9], so buf[10] is the first byte past it. Marking it shows
  // whether a call that was told of 20 bytes writes beyond the data.
  buf[10] = 0xEE;
  r = RegQueryValueExW(c.get(), name.c_str(), nullptr, nullptr, buf, &size);
  report("larger", join(status(r), num("size", size), num("after", buf[10])));
  report("no_size", status(RegQueryValueExW(c.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr)));
  report("buffer_without_size", status(RegQueryValueExW(c.get(), name.c_str(), nullptr, nullptr, buf, nullptr)));
  // A value of zero bytes exists all the same, so its query is expected to succeed with size 0,
  // unlike the query of a missing value.
  set_value(c.get(), W("empty"), REG_BINARY, nullptr, 0);
  size = 20;
  r = RegQueryValueExW(c.get(), W("empty").c_str(), nullptr, &type, buf, &size);
  report("empty", join(status(r), num("size", size)));
  report("null_data_with_size", status(set_value(c.get(), W("null_data"), REG_BINARY, nullptr, 4)));
}

// A missing value: ERROR_FILE_NOT_FOUND, and the size asked without a buffer is 0.
void value_missing() {
  CaseKey c("value_missing");
  const wstring name = W("nothing");
  // Neither 77 nor 99 is a plausible answer, so the line tells a size or type that the call wrote
  // from one it left alone.
  DWORD type = 99, size = 77;
  LSTATUS r = RegQueryValueExW(c.get(), name.c_str(), nullptr, &type, nullptr, &size);
  report("no_buffer", join(status(r), num("size", size), num("type", type)));
  BYTE buf[8];
  size = 8;
  // Set again, because the first query may have changed it.
  type = 99;
  r = RegQueryValueExW(c.get(), name.c_str(), nullptr, &type, buf, &size);
  report("buffer", join(status(r), num("size", size), num("type", type)));
  report("delete", status(RegDeleteValueW(c.get(), name.c_str())));
}

// The bytes handed to RegSetValueExW and how many of them are counted: a
// string type whose counted bytes end without a null code unit, followed by
// one in memory, is stored with that terminator.
struct Text {
  const char* name;
  DWORD type;
  WCHAR units[6];
  // Counted in bytes, two to a unit. No row counts more than 8 of the 12 bytes, so a look at the
  // unit after the counted ones stays inside the array.
  DWORD bytes;
};
// In the first row 6 bytes cover "Yes" and the next unit is null, so 8 bytes come to be stored. In
// the second the next unit is 'X', so the 6 bytes stay as they are. The 7-byte row stops in the
// middle of a unit. The binary and dword rows hold the same units as the first, to show whether
// the type matters.
constexpr Text kTexts[] = {
    {"sz_6_then_null", REG_SZ, {'Y', 'e', 's', 0, 'X', 0}, 6},
    {"sz_6_then_text", REG_SZ, {'Y', 'e', 's', 'X', 0, 0}, 6},
    {"sz_8_with_null", REG_SZ, {'Y', 'e', 's', 0, 'X', 0}, 8},
    {"sz_7_then_null", REG_SZ, {'Y', 'e', 's', 0, 'X', 0}, 7},
    {"sz_2_null_only", REG_SZ, {0, 'e', 's', 0, 'X', 0}, 2},
    {"sz_0", REG_SZ, {'Y', 'e', 's', 0, 'X', 0}, 0},
    {"expand_sz_6_then_null", REG_EXPAND_SZ, {'Y', 'e', 's', 0, 'X', 0}, 6},
    {"multi_sz_6_then_null", REG_MULTI_SZ, {'Y', 'e', 's', 0, 0, 0}, 6},
    {"binary_6_then_null", REG_BINARY, {'Y', 'e', 's', 0, 'X', 0}, 6},
    {"dword_6_then_null", REG_DWORD, {'Y', 'e', 's', 0, 'X', 0}, 6},
};

void text_terminator() {
  CaseKey c("text_terminator");
  for (const Text& t : kTexts) {
    LSTATUS set = set_value(c.get(), W(t.name), t.type, t.units, t.bytes);
    BYTE buf[32];
    DWORD size = sizeof buf, type = 0;
    LSTATUS q = RegQueryValueExW(c.get(), W(t.name).c_str(), nullptr, &type, buf, &size);
    // After a failed query buf holds nothing meaningful, so no bytes of it are printed.
    report(t.name, join(num("set", set), num("query", q), num("size", size), data(buf, q ? 0 : size)));
  }
}

void dword_sizes() {
  CaseKey c("dword_sizes");
  const DWORD v = 0x12345678;
  const ULONGLONG q8 = 0x1122334455667788ull;
  struct Size {
    const char* name;
    const void* data;
    // The size given to RegSetValueExW, which for three of the rows is not the 4 bytes of a DWORD.
    DWORD bytes;
  } const sizes[] = {{"4", &v, 4}, {"2", &v, 2}, {"8", &q8, 8}, {"0", &v, 0}};
  for (const Size& s : sizes) {
    const wstring name = W("d") + W(s.name);
    LSTATUS set = set_value(c.get(), name, REG_DWORD, s.data, s.bytes);
    // The output has room for 4 bytes and size says so, so the 8-byte value cannot run over out;
    // its query reports the needed size instead. The 2-byte and 0-byte values fit.
    DWORD out = 0, size = 4, type = 0;
    LSTATUS q = RegQueryValueExW(c.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&out), &size);
    report(s.name, join(num("set", set), num("query", q), num("size", size), num("type", type)));
  }
}

// ---- Enumeration ----------------------------------------------------------------------------

// Names that tell the orders apart: case, a character between the upper and
// the lower case letters, and a value deleted and set again.
void enum_order() {
  CaseKey c("enum_order");
  // '_' (0x5F) sorts after 'Z' and before 'a'. Compared in upper case, _under comes last; compared
  // in lower case, it comes first; compared by plain code unit, it falls between Beta1 and beta.
  // Creation order would start with beta.
  for (const char* n : {"beta", "Alpha", "gamma", "ALPHA2", "_under", "Beta1"}) {
    set_dword(c.get(), W(n), 1);
    make_key(c.get(), W(n));
  }
  // Only the value is deleted and set again, not the key. If values come in the order they were
  // added, gamma moves from third place to the end.
  RegDeleteValueW(c.get(), W("gamma").c_str());
  set_dword(c.get(), W("gamma"), 1);
  report("values", names("names", value_names(c.get())));
  report("keys", names("names", key_names(c.get())));
}

// A name buffer marked beforehand, so that a line shows what the call wrote.
struct MarkedName {
  WCHAR chars[16];
  MarkedName() {
    // No name used with this buffer starts with '#', so a first unit that is still '#' means the
    // call wrote no name.
    for (WCHAR& c : chars) c = '#';
  }
  std::string after(LSTATUS r, DWORD size) const {
    return join(status(r), chars[0] != '#' ? text(chars, size) : "text=-", num("name_size", size));
  }
};

void enum_value_buffers() {
  CaseKey c("enum_value_buffers");
  const BYTE bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  set_value(c.get(), W("name1"), REG_BINARY, bytes, 10);
  // The name "name1" is 5 units, 6 with its null, and the data is 10 bytes. So a name_size of 5
  // fails only for want of the null, 3 is too short for the name itself, and 6 with 10 is the
  // smallest pair that fits.
  struct Buffers {
    const char* name;
    DWORD name_size;
    bool with_data;
    DWORD data_size;
  } const rows[] = {
      {"both_fit", 16, true, 16},       {"data_too_small", 16, true, 4}, {"name_too_small", 3, true, 16},
      {"name_without_room_for_null", 5, true, 16}, {"both_too_small", 3, true, 4},
      {"no_data_buffer", 16, false, 0}, {"exact", 6, true, 10},
  };
  for (const Buffers& b : rows) {
    MarkedName name;
    BYTE buf[16];
    for (BYTE& x : buf) x = 0xEE;
    // Copies, because the call overwrites both sizes. The report then shows the returned values
    // beside a row whose inputs are fixed.
    DWORD ns = b.name_size, ds = b.data_size, type = 99;
    LSTATUS r = RegEnumValueW(c.get(), 0, name.chars, &ns, nullptr, &type, b.with_data ? buf : nullptr, &ds);
    // The stored data begins with 1, so a first byte other than 0xEE means that data was copied,
    // even when the status is an error.
    report(b.name, join(name.after(r, ns), num("data_size", ds), num("type", type), num("data_written", buf[0] != 0xEE)));
  }
  LSTATUS end = 0;
  // The names are dropped; only the status that ended the enumeration matters here, normally
  // ERROR_NO_MORE_ITEMS.
  value_names(c.get(), &end);
  report("past_end", status(end));
}

void enum_key_buffers() {
  CaseKey c("enum_key_buffers");
  make_key(c.get(), W("child"));
  // "child" is 5 units: 16 is ample, 6 fits exactly with the null, 5 leaves no room for the null
  // and 3 is too short for the name.
  for (DWORD size : {16u, 6u, 5u, 3u}) {
    MarkedName name;
    DWORD ns = size;
    LSTATUS r = RegEnumKeyExW(c.get(), 0, name.chars, &ns, nullptr, nullptr, nullptr, nullptr);
    report("size_" + std::to_string(size), name.after(r, ns));
  }
  LSTATUS end = 0;
  key_names(c.get(), &end);
  report("past_end", status(end));
}

void query_info() {
  CaseKey c("query_info");
  make_key(c.get(), W("short"));
  make_key(c.get(), W("a_longer_name"));
  const BYTE bytes[10] = {};
  set_value(c.get(), W("v"), REG_BINARY, bytes, 10);
  // The longest names and the largest data belong to different values: "longer_value" has 12 units
  // but 3 bytes, "v" has 10 bytes. The two maxima must therefore be found separately. The longest
  // subkey name, "a_longer_name", has 13 units.
  set_value(c.get(), W("longer_value"), REG_BINARY, bytes, 3);
  DWORD subkeys = 99, max_sub = 99, max_class = 99, values = 99, max_name = 99, max_value = 99, class_size = 99;
  LSTATUS r = RegQueryInfoKeyW(c.get(), nullptr, &class_size, nullptr, &subkeys, &max_sub, &max_class, &values,
                               &max_name, &max_value, nullptr, nullptr);
  report("filled", join(status(r), num("subkeys", subkeys), num("max_subkey", max_sub), num("values", values),
                        num("max_value_name", max_name), num("max_value", max_value)));
  report("class", join(num("size", class_size), num("max", max_class)));
  HKEY empty;
  create(c.get(), W("empty"), &empty);
  // The variables still hold the first call's nonzero results, so each zero reported for the empty
  // key was written by this call.
  r = RegQueryInfoKeyW(empty, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                       &max_value, nullptr, nullptr);
  report("empty", join(status(r), num("subkeys", subkeys), num("max_subkey", max_sub), num("values", values),
                       num("max_value_name", max_name), num("max_value", max_value)));
  RegCloseKey(empty);
}

// The class a key is created with: kept, and given back by RegQueryInfoKeyW
// and RegEnumKeyExW; a nonzero Reserved argument is refused.
void key_class() {
  CaseKey c("key_class");
  // Not const, since RegCreateKeyExW takes the class as a pointer to non-const characters.
  wstring cls = W("MyClass"), other = W("Other");
  HKEY k = nullptr;
  LSTATUS r = RegCreateKeyExW(c.get(), W("classy").c_str(), 0, cls.data(), 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  report("create", status(r));
  struct Size {
    const char* step;
    DWORD size;
    bool buffer;
  } const sizes[] = {{"info_fits", 32, true}, {"info_exact", 7, true}, {"info_short", 3, true}, {"info_no_buffer", 32, false}};
  for (const Size& z : sizes) {
    WCHAR buf[32];
    for (WCHAR& ch : buf) ch = '#';
    DWORD size = z.size;
    r = RegQueryInfoKeyW(k, z.buffer ? buf : nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
    report(z.step, join(status(r), z.buffer && buf[0] != '#' ? text(buf, size) : "text=-", num("size", size)));
  }
  DWORD max_class = 99;
  // Asks the parent, whose only subkey so far is classy, so the longest class below it is the 7
  // units of "MyClass".
  r = RegQueryInfoKeyW(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &max_class, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
  report("parent_max_class", join(status(r), num("max", max_class)));
  WCHAR name[32], got[32];
  DWORD ns = 32, cs = 32;
  r = RegEnumKeyExW(c.get(), 0, name, &ns, nullptr, got, &cs, nullptr);
  report("enum", join(status(r), text(got, cs), num("size", cs)));
  // The name gets its full capacity back so that only the class buffer, now 3 units, is too short.
  ns = 32;
  cs = 3;
  for (WCHAR& ch : got) ch = '#';
  r = RegEnumKeyExW(c.get(), 0, name, &ns, nullptr, got, &cs, nullptr);
  report("enum_short", join(status(r), got[0] != '#' ? text(got, cs) : "text=-", num("size", cs)));
  RegCloseKey(k);
  // Cleared after the close, so that the check below closes k only if the new call really gave a
  // handle.
  k = nullptr;
  r = RegCreateKeyExW(c.get(), W("classy").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  DWORD kept = 32;
  RegQueryInfoKeyW(k, got, &kept, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  report("reopened_without_class", join(status(r), text(got, kept)));
  if (k) RegCloseKey(k);
  k = nullptr;
  DWORD disposition = 0;
  // The key exists already, so the disposition should say opened, and the class read back shows
  // whether "MyClass" or "Other" holds.
  r = RegCreateKeyExW(c.get(), W("classy").c_str(), 0, other.data(), 0, KEY_ALL_ACCESS, nullptr, &k, &disposition);
  DWORD size = 32;
  RegQueryInfoKeyW(k, got, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  report("reopened_with_other", join(status(r), num("disposition", disposition), text(got, size)));
  if (k) RegCloseKey(k);
  k = nullptr;
  // One call makes two keys but gives one class. Reading the class of both shows whether the key
  // made on the way, outer, gets it too.
  r = RegCreateKeyExW(c.get(), W("outer\\inner").c_str(), 0, cls.data(), 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  size = 32;
  RegQueryInfoKeyW(k, got, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Put into text now, because got and size are used again for the outer key.
  std::string inner = join(status(r), text(got, size));
  if (k) RegCloseKey(k);
  HKEY outer = nullptr;
  size = 32;
  open(c.get(), W("outer"), KEY_READ, &outer);
  RegQueryInfoKeyW(outer, got, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  report("path", join("inner_" + inner, "outer_" + text(got, size)));
  if (outer) RegCloseKey(outer);
  k = nullptr;
  r = RegCreateKeyExW(c.get(), W("reserved").c_str(), 1, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  HKEY probe = nullptr;
  // Looks for the key separately from the status, to show that a refused call also left nothing
  // behind.
  LSTATUS there = open(c.get(), W("reserved"), KEY_READ, &probe);
  if (there == ERROR_SUCCESS) RegCloseKey(probe);
  report("reserved", join(status(r), num("made", there == ERROR_SUCCESS)));
}

// ---- Deletion -------------------------------------------------------------------------------

void delete_keys() {
  CaseKey c("delete_keys");
  HKEY parent;
  create(c.get(), W("parent"), &parent);
  make_key(parent, W("child"));
  // Parent still has child, so this should be refused; the rest of the case needs both keys to
  // survive it.
  report("with_subkey", status(RegDeleteKeyW(c.get(), W("parent").c_str())));
  HKEY leaf;
  // Kept open across the deletion on purpose: the calls further down need a handle whose key is
  // gone.
  open(parent, W("child"), KEY_ALL_ACCESS, &leaf);
  set_dword(leaf, W("v"), 1);
  report("leaf", status(RegDeleteKeyW(parent, W("child").c_str())));
  report("leaf_again", status(RegDeleteKeyW(parent, W("child").c_str())));

  // The handle of a deleted key.
  DWORD size = 4;
  // The value v was set before the deletion, so a failure here comes from the deleted key and not
  // from a missing value.
  LSTATUS query = RegQueryValueExW(leaf, W("v").c_str(), nullptr, nullptr, nullptr, &size);
  LSTATUS set = set_dword(leaf, W("w"), 1);
  WCHAR name[16];
  DWORD n = 16;
  LSTATUS enum_keys = RegEnumKeyExW(leaf, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
  n = 16;
  LSTATUS enum_values = RegEnumValueW(leaf, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
  LSTATUS info =
      RegQueryInfoKeyW(leaf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  report("deleted_handle", join(num("query", query), num("set", set), num("enum_keys", enum_keys),
                                num("enum_values", enum_values), num("info", info)));
  LSTATUS create_below = make_key(leaf, W("below"));
  // The empty path asks for the deleted key itself, where the line above asks for a new key below
  // it.
  LSTATUS open_self = open_status(leaf, W(""));
  LSTATUS delete_value = RegDeleteValueW(leaf, W("v").c_str());
  report("deleted_handle_below", join(num("create", create_below), num("open", open_self),
                                      num("delete_value", delete_value)));
  report("deleted_handle_close", status(RegCloseKey(leaf)));

  HKEY again;
  report("recreated", status(create(parent, W("child"), &again)));
  size = 4;
  // v was set on the deleted key of the same name. Finding it here would mean that the new key
  // took over old contents.
  report("recreated_value", status(RegQueryValueExW(again, W("v").c_str(), nullptr, nullptr, nullptr, &size)));
  RegCloseKey(again);
  // Parent has to be without subkeys again, or the deletion by empty name below would be refused
  // for that reason.
  RegDeleteKeyW(parent, W("child").c_str());
  report("self_by_empty_name", status(RegDeleteKeyW(parent, W("").c_str())));
  // Looked up from the case's key while the handle parent is still open, so it shows whether the
  // name vanishes at the deletion or only at the last close.
  report("self_gone", status(open_status(c.get(), W("parent"))));
  RegCloseKey(parent);
  report("missing", status(RegDeleteKeyW(c.get(), W("nothing").c_str())));
  report("null_name", status(RegDeleteKeyW(c.get(), nullptr)));
}

void delete_values() {
  CaseKey c("delete_values");
  set_dword(c.get(), W("Value"), 1);
  report("other_case", status(RegDeleteValueW(c.get(), W("VALUE").c_str())));
  // Uses the spelling the value was set with, so it confirms that the deletion in the other case
  // removed this very value.
  report("again", status(RegDeleteValueW(c.get(), W("Value").c_str())));
  // The empty name is the key's default value. The next two calls name it by a null pointer
  // instead, to show that both forms mean the same value.
  set_dword(c.get(), W(""), 1);
  DWORD size = 4;
  report("default_by_null", status(RegQueryValueExW(c.get(), nullptr, nullptr, nullptr, nullptr, &size)));
  report("delete_default_by_null", status(RegDeleteValueW(c.get(), nullptr)));
}

// ---- Names and case ---------------------------------------------------------------------------

void names_and_case() {
  CaseKey c("names_and_case");
  HKEY k, k2;
  create(c.get(), W("MixedCase"), &k);
  DWORD d = 0;
  LSTATUS r = create(c.get(), W("MIXEDCASE"), &k2, REG_OPTION_NON_VOLATILE, &d);
  report("create_other_case", join(status(r), num("disposition", d)));
  RegCloseKey(k2);
  // The listing shows that there is one key, not two, and which of the spellings it kept.
  report("open_other_case", join(status(open_status(c.get(), W("mixedcase"))), names("names", key_names(c.get()))));
  set_dword(k, W("ValueName"), 1);
  // If case is ignored this overwrites the first value, so the query gives 2 and the listing has a
  // single name, in the spelling it was first set with.
  set_dword(k, W("VALUENAME"), 2);
  DWORD v = 0, size = 4;
  r = RegQueryValueExW(k, W("valuename").c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  report("value_other_case", join(status(r), num("value", v), names("names", value_names(k))));
  RegCloseKey(k);
}

void path_forms() {
  CaseKey c("path_forms");
  struct Form {
    const char* name;
    const char* path;
  } const forms[] = {
      {"leading_backslash", "\\x"}, {"trailing_backslash", "y\\"}, {"doubled_backslash", "z\\\\w"},
      {"dot", "."},                 {"space", " "},
  };
  for (const Form& f : forms) {
    LSTATUS made = make_key(c.get(), W(f.path));
    report(f.name, join(num("create", made), num("open", open_status(c.get(), W(f.path)))));
  }
  // Lists the first level only, so it shows under which names the accepted forms really ended up;
  // w, below z, does not appear.
  report("made", names("names", key_names(c.get())));
}

void name_lengths() {
  CaseKey c("name_lengths");
  for (size_t n : {size_t{255}, size_t{256}, size_t{257}}) {
    const wstring segment(n, 'k');
    LSTATUS made = make_key(c.get(), segment);
    LSTATUS opened = open_status(c.get(), segment);
    // The same name again behind "d\", which makes the whole path longer but not the segment. It
    // tells a limit on each name from a limit on the path.
    LSTATUS second = make_key(c.get(), W("d\\") + segment);
    report("key_" + std::to_string(n), join(num("create", made), num("open", opened), num("as_second_segment", second)));
  }
  // 16383 units is the longest value name the registry documents, so 16384 is one too many. Names
  // this long do not fit the buffer of enumerate, but delete_tree lists only keys, and the values
  // go with their key.
  for (size_t n : {size_t{255}, size_t{256}, size_t{16383}, size_t{16384}}) {
    const wstring name(n, 'v');
    LSTATUS set = set_dword(c.get(), name, 1);
    DWORD size = 4;
    LSTATUS q = RegQueryValueExW(c.get(), name.c_str(), nullptr, nullptr, nullptr, &size);
    report("value_" + std::to_string(n), join(num("set", set), num("query", q)));
  }
}

// ---- Volatile keys ------------------------------------------------------------------------------

void volatile_keys() {
  CaseKey c("volatile_keys");
  HKEY v = nullptr;
  DWORD d = 0;
  LSTATUS r = create(c.get(), W("vol"), &v, REG_OPTION_VOLATILE, &d);
  report("create", join(status(r), num("disposition", d)));
  // A key that outlives a restart cannot hang below one that does not, so Windows refuses this
  // with ERROR_CHILD_MUST_BE_VOLATILE.
  report("non_volatile_child", status(make_key(v, W("stable"))));
  report("volatile_child", status(make_key(v, W("vchild"), REG_OPTION_VOLATILE)));
  // The same rule reached through a path: a would be the first non-volatile key below vol.
  report("non_volatile_path_below", status(make_key(c.get(), W("vol\\a\\b"))));
  HKEY again = nullptr;
  // The options count only when a key is made. For an existing key the disposition should say
  // opened, and vol remains volatile.
  r = create(c.get(), W("vol"), &again, REG_OPTION_NON_VOLATILE, &d);
  report("reopen_as_non_volatile", join(status(r), num("disposition", d)));
  if (r == ERROR_SUCCESS) RegCloseKey(again);
  make_key(c.get(), W("stable"));
  HKEY stable = nullptr;
  r = create(c.get(), W("stable"), &stable, REG_OPTION_VOLATILE, &d);
  report("reopen_as_volatile", join(status(r), num("disposition", d)));
  if (r == ERROR_SUCCESS) RegCloseKey(stable);
  // Has to come before the next line, which needs stable\v to exist as a volatile key. Otherwise
  // that call would make v itself, non-volatile, and succeed.
  report("volatile_below_reopened", status(make_key(c.get(), W("stable\\v"), REG_OPTION_VOLATILE)));
  report("non_volatile_below_that", status(make_key(c.get(), W("stable\\v\\n"))));
  RegCloseKey(v);
}

// ---- Roots --------------------------------------------------------------------------------------

void other_roots() { report("hklm_software", status(open_status(HKEY_LOCAL_MACHINE, W("Software")))); }

void cleanup() {
  // Each case has removed its own key by now; this takes the run's key and whatever a case could
  // not delete. The open that follows should find nothing.
  delete_tree(HKEY_CURRENT_USER, run_path());
  report("run_key", status(open_status(HKEY_CURRENT_USER, run_path())));
}

// Cleanup must stay at the end: a CaseKey made after it would create the run's key again on the
// way to its own and leave it behind.
const Case kCases[] = {
    {"create_and_open", create_and_open},
    {"access_rights", access_rights},
    {"value_sizes", value_sizes},
    {"value_missing", value_missing},
    {"text_terminator", text_terminator},
    {"dword_sizes", dword_sizes},
    {"enum_order", enum_order},
    {"enum_value_buffers", enum_value_buffers},
    {"enum_key_buffers", enum_key_buffers},
    {"query_info", query_info},
    {"key_class", key_class},
    {"delete_keys", delete_keys},
    {"delete_values", delete_values},
    {"names_and_case", names_and_case},
    {"path_forms", path_forms},
    {"name_lengths", name_lengths},
    {"volatile_keys", volatile_keys},
    {"other_roots", other_roots},
    {"cleanup", cleanup},  // last: the run's key goes
};
// An object at namespace scope, so its constructor runs during static initialisation without being
// called from here. kCases has to stand above it, as the objects of one file are initialised in
// order.
const AreaRegistration kArea{{"registry", kCases}};

}  // namespace
}  // namespace prn::conformance
