// Sequences of registry calls on the native store, checked call by call
// against a plain in-memory tree: the same results, the same values, the
// same enumeration order, handles of deleted keys answering
// ERROR_KEY_DELETED, and nothing left open.
//
// Names come from a small alphabet that mixes letter case, "." and "..",
// "/", embedded nulls and segments just under and over the length limit, so
// that names which must not escape or merge meet often.
#include "platform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using wstr = std::basic_string<WCHAR>;

// Widens byte by byte through unsigned char, so a byte above 127 is not sign-extended. It stops at
// the first null, so names with an embedded null are built from initializer lists instead.
wstr W(const char* s) {
  wstr out;
  for (; *s; s++) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
  return out;
}

// Folds ASCII letters to upper case and leaves other code units alone. The result serves as map
// key, so it decides both which names merge ("ab" and "AB") and the order enum_keys expects.
wstr fold(const wstr& s) {
  wstr out = s;
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 32);
  return out;
}

struct MValue {
  DWORD type;
  std::vector<BYTE> data;
};

// A key of the expected tree. The map key is the folded name while name keeps the spelling it was
// created with: creating "ab" and then "AB" reaches one key, which enumerates as "ab".
struct MKey {
  wstr name;
  MKey* parent = nullptr;
  // Set by delete_key, which unlinks the key from its parent but keeps the object. Recreating the
  // name makes a new MKey, so handles to the old one stay dead.
  bool deleted = false;
  std::map<wstr, MKey*> children;  // by folded name: the store's order
  std::map<wstr, MValue> values;   // by folded name
};

// Owns every key until the run ends, deleted ones included, so the plain pointers in slots,
// parents and children stay valid. Growing the vector moves the owners, not the keys.
struct Model {
  std::vector<std::unique_ptr<MKey>> all;
  MKey* make(MKey* parent, const wstr& name) {
    all.push_back(std::make_unique<MKey>());
    MKey* k = all.back().get();
    k->name = name;
    k->parent = parent;
    if (parent) parent->children[fold(name)] = k;
    return k;
  }
};

// A real handle paired with the model key it must behave like. A null real marks a free slot;
// several slots may share one model key.
struct Slot {
  HKEY real = nullptr;
  MKey* model = nullptr;
};

// Aborts so that the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what, long got, long want) {
  std::printf("registry differs from the model: %s (got %ld, expected %ld)\n", what, got, want);
  std::abort();
}
void expect(const char* what, long got, long want) {
  if (got != want) fail(what, got, want);
}

const char* const kSegments[] = {"a", "A", "b", "B", "..", ".", "a/b", "/", "c d", "ab", "AB", "%s"};

// A key path: segments joined by one or two backslashes; sometimes with an
// over-long segment, a leading backslash or an embedded null.
wstr make_path(FuzzedDataProvider& in) {
  wstr p;
  // Zero segments gives an empty path, which stands for the key of the handle itself.
  int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; i++) {
    if (i) p += in.ConsumeIntegralInRange(0, 7) == 0 ? W("\\\\") : W("\\");
    int pick = in.ConsumeIntegralInRange(0, 15);
    // Picks 0 to 11 index kSegments, so the bound must follow the size of that array. The last
    // case, "\lead", makes a leading backslash as first segment and a doubled separator anywhere
    // later.
    if (pick < 12) p += W(kSegments[pick]);
    else if (pick == 12) p += wstr(255, 'y');
    else if (pick == 13) p += wstr(256, 'z');
    else if (pick == 14) p += wstr({'n', 0, 'x'});
    else p += W("\\lead");
  }
  return p;
}

// The path as the store sees it: up to the first null, split on backslashes.
// Returns an error for what the store refuses before touching anything.
DWORD split(const wstr& path, std::vector<wstr>* names) {
  // Building from c_str() cuts at the first null, as the call itself sees it: the segment n, null,
  // x becomes "n" and whatever was appended after it is gone.
  wstr p(path.c_str());
  if (!p.empty() && p[0] == '\\') return ERROR_BAD_PATHNAME;
  size_t i = 0;
  while (i <= p.size() && !p.empty()) {
    size_t j = p.find('\\', i);
    if (j == wstr::npos) j = p.size();
    // Checked for the whole path before walk runs, so an over-long later segment leaves no earlier
    // one created. 255 units pass, 256 are refused.
    if (j - i > 255) return ERROR_INVALID_PARAMETER;
    // Empty segments are skipped. For a\\B (4 units): i=0 finds j=1 and adds "a", i=2 finds j=2
    // and adds nothing, i=3 runs to j=4 and adds "B".
    if (j > i) names->push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

const char* const kValueNames[] = {"", "v", "V", "w", "Value Name", "..", "a/b"};

wstr make_value_name(FuzzedDataProvider& in) {
  int pick = in.ConsumeIntegralInRange(0, 7);
  return pick < 7 ? W(kValueNames[pick]) : wstr({'v', 0, 'q'});
}

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in) {}

  void go(const wstr& root_path) {
    HKEY root = nullptr;
    // The model gives the root a parent as well, because delete_key with an empty path removes the
    // root from its parent's children.
    expect("create the run's root", prn::os::RegCreateKeyExW(HKEY_CURRENT_USER, root_path.c_str(), 0, nullptr, 0,
                                                              KEY_ALL_ACCESS, nullptr, &root, nullptr),
           ERROR_SUCCESS);
    // The run's root may itself be deleted through its handle.
    slots_[0] = {root, model_.make(model_.make(nullptr, W("fuzz")), W("run"))};
    while (in_.remaining_bytes()) step();
    // Handles of deleted keys must still close with success. Slot 0 is closed here alone, since
    // close() leaves it out.
    for (auto& s : slots_)
      if (s.real) expect("close", prn::os::RegCloseKey(s.real), ERROR_SUCCESS);
    remove_tree(root_path);
    // Counted last, after remove_tree has closed the handles it opens for itself.
    expect("keys left open", prn::os::seam::open(prn::os::Resource::key), 0);
  }

 private:
  // May pick a free slot; each caller tests real before doing anything else.
  Slot& slot() { return slots_[in_.ConsumeIntegralInRange<size_t>(0, kSlots - 1)]; }

  // Walks the model like the store: the key reached, or the error.
  DWORD walk(MKey* base, const std::vector<wstr>& names, bool create, MKey** out) {
    // Testing the base is enough: a deleted key is no longer in its parent's children, so the walk
    // below cannot reach one.
    if (base->deleted) return ERROR_KEY_DELETED;
    MKey* at = base;
    for (const auto& n : names) {
      // "." and ".." are looked up like other names; nothing here climbs to the parent.
      auto it = at->children.find(fold(n));
      if (it != at->children.end()) {
        at = it->second;
      } else if (create) {
        at = model_.make(at, n);
      } else {
        return ERROR_FILE_NOT_FOUND;
      }
    }
    *out = at;
    return ERROR_SUCCESS;
  }

  void step() {
    // The choice itself uses up input, so the loop in go() ends even when the picked slot is free.
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0: open(true); break;
      case 1: open(false); break;
      case 2: set_value(); break;
      case 3: query_value(); break;
      case 4: delete_value(); break;
      case 5: delete_key(); break;
      case 6: enum_keys(); break;
      case 7: close(); break;
    }
  }

  void open(bool create) {
    Slot& from = slot();
    if (!from.real) return;
    wstr path = make_path(in_);
    HKEY got = nullptr;
    LSTATUS r = create ? prn::os::RegCreateKeyExW(from.real, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                  &got, nullptr)
                       : prn::os::RegOpenKeyExW(from.real, path.c_str(), 0, KEY_ALL_ACCESS, &got);
    std::vector<wstr> names;
    MKey* key = nullptr;
    // Path errors come before the state of the key: a leading backslash on a deleted key's handle
    // is expected to give ERROR_BAD_PATHNAME, not ERROR_KEY_DELETED.
    DWORD want = split(path, &names);
    if (want == ERROR_SUCCESS) want = walk(from.model, names, create, &key);
    expect(create ? "create key" : "open key", r, want);
    if (r != ERROR_SUCCESS) return;
    // The first free slot takes the handle. With all slots full it is closed below, or the final
    // count of open keys would not be 0.
    for (auto& s : slots_)
      if (!s.real) {
        s = {got, key};
        return;
      }
    expect("close", prn::os::RegCloseKey(got), ERROR_SUCCESS);
  }

  void set_value() {
    Slot& s = slot();
    if (!s.real) return;
    wstr name = make_value_name(in_);
    DWORD type = in_.PickValueInArray<DWORD>({REG_SZ, REG_DWORD, REG_BINARY});
    std::vector<BYTE> data = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange(0, 40));
    // The code unit after the counted bytes: a text that does not end in a
    // null is stored with this one when it is null.
    const bool null_follows = in_.ConsumeBool();
    std::vector<BYTE> memory = data;
    memory.insert(memory.end(), {null_follows ? BYTE{0} : BYTE{1}, 0});
    LSTATUS r = prn::os::RegSetValueExW(s.real, name.c_str(), 0, type, data.empty() ? nullptr : memory.data(),
                                        static_cast<DWORD>(data.size()));
    expect("set value", r, s.model->deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS);
    // Index of the last whole code unit. It wraps around for fewer than two bytes, so the size
    // test has to come before its use.
    const size_t last = data.size() / 2 - 1;
    // Bytes 41 00 with a null unit after them are stored as 41 00 00 00, and with a 1 after them
    // as 41 00. Text already ending in a null gains nothing.
    if (type == REG_SZ && data.size() >= 2 && (memory[2 * last] | memory[2 * last + 1]) &&
        !(memory[2 * last + 2] | memory[2 * last + 3]))
      data.insert(data.end(), {0, 0});
    if (r == ERROR_SUCCESS) s.model->values[fold(wstr(name.c_str()))] = {type, data};
  }

  void query_value() {
    Slot& s = slot();
    if (!s.real) return;
    wstr name = make_value_name(in_);
    DWORD capacity = in_.ConsumeIntegralInRange<DWORD>(0, 48);
    // One guard byte beyond the capacity told to the call: it shows a write past the end and keeps
    // buffer[n] valid below when the value fills the capacity exactly.
    std::vector<BYTE> buffer(capacity + 1, 0xEE);
    DWORD size = capacity, type = 0xDEAD;
    LSTATUS r = prn::os::RegQueryValueExW(s.real, name.c_str(), nullptr, &type, buffer.data(), &size);
    if (s.model->deleted) return expect("query on a deleted key", r, ERROR_KEY_DELETED);
    auto it = s.model->values.find(fold(wstr(name.c_str())));
    if (it == s.model->values.end()) return expect("query a missing value", r, ERROR_FILE_NOT_FOUND);
    const MValue& v = it->second;
    expect("size reported", size, static_cast<long>(v.data.size()));
    if (v.data.size() > capacity) {
      expect("query too small", r, ERROR_MORE_DATA);
      for (BYTE b : buffer)
        if (b != 0xEE) fail("a buffer too small is left untouched", b, 0xEE);
      return;
    }
    expect("query", r, ERROR_SUCCESS);
    expect("type", type, v.type);
    for (size_t i = 0; i < v.data.size(); i++) expect("data byte", buffer[i], v.data[i]);
    // A text with room after it is followed by a null it does not hold.
    const size_t n = v.data.size();
    // With n = 2 and a non-null unit, a capacity of 4 expects the extra null and a capacity of 3
    // expects the guard byte untouched. The size reported stays 2 in both cases.
    const bool terminated = v.type == REG_SZ && n >= 2 && n + 2 <= capacity && (v.data[n - 2] | v.data[n - 1]);
    expect("byte after the data", buffer[n], terminated ? 0 : 0xEE);
  }

  void delete_value() {
    Slot& s = slot();
    if (!s.real) return;
    wstr name = make_value_name(in_);
    LSTATUS r = prn::os::RegDeleteValueW(s.real, name.c_str());
    if (s.model->deleted) return expect("delete value of a deleted key", r, ERROR_KEY_DELETED);
    bool had = s.model->values.erase(fold(wstr(name.c_str()))) != 0;
    expect("delete value", r, had ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  }

  void delete_key() {
    Slot& s = slot();
    if (!s.real) return;
    wstr path = make_path(in_);
    LSTATUS r = prn::os::RegDeleteKeyW(s.real, path.c_str());
    std::vector<wstr> names;
    MKey* target = nullptr;
    DWORD want = split(path, &names);
    if (want == ERROR_SUCCESS) want = walk(s.model, names, false, &target);
    // A key with children is refused, so a live key cannot lose an ancestor.
    if (want == ERROR_SUCCESS && !target->children.empty()) want = ERROR_ACCESS_DENIED;
    expect("delete key", r, want);
    if (r == ERROR_SUCCESS) {
      target->deleted = true;
      target->values.clear();
      target->parent->children.erase(fold(target->name));
    }
  }

  void enum_keys() {
    Slot& s = slot();
    if (!s.real) return;
    DWORD index = in_.ConsumeIntegralInRange<DWORD>(0, 6);
    WCHAR name[300];
    DWORD size = in_.ConsumeBool() ? 300 : in_.ConsumeIntegralInRange<DWORD>(1, 4);
    const DWORD capacity = size;
    LSTATUS r = prn::os::RegEnumKeyExW(s.real, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (s.model->deleted) return expect("enumerate a deleted key", r, ERROR_KEY_DELETED);
    if (index >= s.model->children.size()) return expect("enumerate past the end", r, ERROR_NO_MORE_ITEMS);
    auto it = s.model->children.begin();
    std::advance(it, index);
    const wstr& want = it->second->name;
    // The terminating null needs room too: "ab" fits a capacity of 3 but not of 2.
    if (want.size() >= capacity) return expect("enumerate into a small buffer", r, ERROR_MORE_DATA);
    expect("enumerate", r, ERROR_SUCCESS);
    expect("name length", size, static_cast<long>(want.size()));
    if (wstr(name) != want) fail("enumerated name", 0, 1);
  }

  void close() {
    // Starts at 1, so the handle on the run's root stays open until the end, even if its key is
    // deleted.
    Slot& s = slots_[in_.ConsumeIntegralInRange<size_t>(1, kSlots - 1)];
    if (!s.real) return;
    expect("close", prn::os::RegCloseKey(s.real), ERROR_SUCCESS);
    s = {};
  }

  // Leaves first, through the model, then the root itself.
  void remove_tree(const wstr& root_path) {
    HKEY root = nullptr;
    // Failing to open means that the run deleted its own root, and with it there is nothing left
    // to remove.
    if (prn::os::RegOpenKeyExW(HKEY_CURRENT_USER, root_path.c_str(), 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS)
      return;
    for (;;) {
      WCHAR name[300];
      DWORD size = 300;
      // Index 0 each time, because removing a key moves the next one into its place. remove_below
      // either removes the key or aborts, so the loop ends.
      if (prn::os::RegEnumKeyExW(root, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      remove_below(root, name);
    }
    prn::os::RegCloseKey(root);
    expect("remove the run's root", prn::os::RegDeleteKeyW(HKEY_CURRENT_USER, root_path.c_str()), ERROR_SUCCESS);
  }
  void remove_below(HKEY parent, const WCHAR* name) {
    HKEY key = nullptr;
    if (prn::os::RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) fail("open to remove", 0, 1);
    for (;;) {
      WCHAR child[300];
      DWORD size = 300;
      if (prn::os::RegEnumKeyExW(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      remove_below(key, child);
    }
    // Closed before the delete, once the loop has removed the children; a key that still had any
    // would be refused.
    prn::os::RegCloseKey(key);
    expect("remove", prn::os::RegDeleteKeyW(parent, name), ERROR_SUCCESS);
  }

  static constexpr size_t kSlots = 6;
  FuzzedDataProvider& in_;
  Model model_;
  Slot slots_[kSlots];
};

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/prn-fuzz-registry-XXXXXX";
  if (char* dir = ::mkdtemp(pattern)) {
    g_dir = dir;
    ::setenv("PRNRELAY_REGISTRY", (g_dir + "/registry.db").c_str(), 1);
    // The directory must be empty for rmdir, so the database goes first with the two side files
    // SQLite may leave beside it.
    std::atexit([] {
      for (const char* f : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) ::unlink((g_dir + f).c_str());
      ::rmdir(g_dir.c_str());
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs share one store within the process; the counter gives each its own root, such as
  // fuzz\run1 for the first.
  static unsigned run = 0;
  FuzzedDataProvider in(data, size);
  Run(in).go(W("fuzz\\run") + W(std::to_string(++run).c_str()));
  return 0;
}
