// The registry of the POSIX leg: the current user's tree, kept in SQLite
// (registry_store.h). This file holds the Win32 semantics: key handles and
// their access rights, paths, the size protocols and the error codes.
#include "registry_store.h"
#include "shared.h"

#include <new>
#include <vector>

namespace prn::posix::reg {
namespace {

constexpr size_t kMaxSegment = 255;        // characters of one key name
constexpr size_t kMaxPath = 32767;         // characters of a whole path
constexpr size_t kMaxValueName = 16383;    // characters of a value name

// ---- Names ------------------------------------------------------------------

size_t length_of(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) n++;
  return n;
}

// A name as stored: its code units as given (UTF-16LE) and folded (UTF-16BE
// of the upper case, so that byte order is code-unit order).
struct Name {
  std::vector<BYTE> text, fold;
  void assign(const WCHAR* s, size_t n) {
    text.resize(2 * n);
    fold.resize(2 * n);
    for (size_t i = 0; i < n; i++) {
      auto c = static_cast<uint16_t>(s[i]);
      auto u = static_cast<uint16_t>(upcase(s[i]));
      text[2 * i] = static_cast<BYTE>(c);
      text[2 * i + 1] = static_cast<BYTE>(c >> 8);
      fold[2 * i] = static_cast<BYTE>(u >> 8);
      fold[2 * i + 1] = static_cast<BYTE>(u);
    }
  }
};

// Copies a stored name (UTF-16LE bytes) out as code units plus a terminator.
void copy_name(WCHAR* out, const BYTE* text, size_t chars) {
  for (size_t i = 0; i < chars; i++)
    out[i] = static_cast<WCHAR>(text[2 * i] | (text[2 * i + 1] << 8));
  out[chars] = 0;
}

void copy_bytes(BYTE* out, const BYTE* in, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = in[i];
}

// ---- Text values: the sizes Windows NT gives them --------------------------------

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

unsigned unit_at(const BYTE* p, size_t i) { return p[2 * i] | p[2 * i + 1] << 8; }

// A text whose count leaves out its terminator while the code unit after it
// in memory is null is stored with that terminator. This reads one code unit
// past the bytes counted, as Windows does: callers' texts are terminated.
DWORD stored_size(DWORD type, const BYTE* data, DWORD size) {
  if (!data || size < 2 || size > 0xFFFFFFFDu || !is_text(type)) return size;
  size_t last = size / 2 - 1;
  return unit_at(data, last) != 0 && unit_at(data, last + 1) == 0 ? size + 2 : size;
}

// A text read into a buffer with room for another code unit is followed by
// a null there when it does not end in one.
void terminate_read_text(DWORD type, BYTE* data, size_t n, DWORD capacity) {
  if (is_text(type) && n >= 2 && n + 2 <= capacity && (data[n - 2] | data[n - 1])) data[n] = data[n + 1] = 0;
}

// Splits a relative key path into its names. Runs of backslashes separate
// like one; a leading one is refused as Windows does.
DWORD parse_path(const WCHAR* path, std::vector<Name>* names) {
  size_t n = length_of(path);
  if (n == 0) return ERROR_SUCCESS;
  if (path[0] == u'\\') return ERROR_BAD_PATHNAME;
  if (n > kMaxPath) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && path[j] != u'\\') j++;
    if (j - i > kMaxSegment) return ERROR_INVALID_PARAMETER;
    if (j > i) names->emplace_back().assign(path + i, j - i);
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

DWORD parse_value_name(const WCHAR* name, Name* out) {
  size_t n = length_of(name);  // null names the default value, as ""
  if (n > kMaxValueName) return ERROR_INVALID_PARAMETER;
  out->assign(name, n);
  return ERROR_SUCCESS;
}

// ---- Store operations (under the store lock) ------------------------------------

DWORD key_exists(KeyId key) {
  Use q(Stmt::key_exists);
  int rc = q.bind(1, key).step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? static_cast<DWORD>(ERROR_KEY_DELETED) : error_from(rc);
}

// What a miss below `key` means: the name is missing, or the key itself is gone.
DWORD missing_below(KeyId key, DWORD missing) {
  DWORD e = key_exists(key);
  return e == ERROR_SUCCESS ? missing : e;
}

// Looks a path up below base. *found counts the names that exist.
DWORD walk(KeyId base, const std::vector<Name>& names, KeyId* key, size_t* found) {
  KeyId at = base;
  *found = 0;
  for (const Name& name : names) {
    Use q(Stmt::find_key);
    int rc = q.bind(1, at).bind(2, name.fold.data(), name.fold.size()).step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return error_from(rc);
    at = q.integer(0);
    ++*found;
  }
  *key = at;
  return ERROR_SUCCESS;
}

// A key that must exist. Keys are deleted only once they have no subkeys, so a
// name found below base proves that base still exists.
DWORD find(KeyId base, const std::vector<Name>& names, KeyId* key) {
  size_t found;
  DWORD e = walk(base, names, key, &found);
  if (e != ERROR_SUCCESS) return e;
  if (found == names.size()) return names.empty() ? key_exists(base) : ERROR_SUCCESS;
  return found == 0 ? missing_below(base, ERROR_FILE_NOT_FOUND) : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
}

// Opens or creates every level of the path; inside a write transaction.
// Windows keeps volatile keys in memory only, so below one only volatile
// keys may be made; every level made here is volatile or none is.
// Every level made gets the class, as under Wine.
DWORD create(KeyId base, const std::vector<Name>& names, bool make_volatile, const std::u16string& key_class,
             KeyId* key, bool* created) {
  size_t found;
  DWORD e = walk(base, names, key, &found);
  if (e != ERROR_SUCCESS) return e;
  if (found == names.size()) return found == 0 ? key_exists(base) : static_cast<DWORD>(ERROR_SUCCESS);
  {
    Use parent(Stmt::key_volatile);  // also proves that the deepest key found is still there
    int rc = parent.bind(1, *key).step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return error_from(rc);
    if (parent.integer(0) && !make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
  }
  for (size_t i = found; i < names.size(); i++) {
    Use q(Stmt::insert_key);
    const Name& name = names[i];
    e = q.bind(1, *key)
            .bind(2, name.fold.data(), name.fold.size())
            .bind(3, name.text.data(), name.text.size())
            .bind(4, make_volatile ? 1 : 0)
            .bind(5, key_class.data(), key_class.size() * sizeof(char16_t))
            .exec();
    if (e != ERROR_SUCCESS) return e;
    *key = sqlite3_last_insert_rowid(Store::instance().db());
    *created = true;
  }
  return ERROR_SUCCESS;
}

// ---- Key handles ------------------------------------------------------------------

struct KeyObject {
  KeyId id = 0;
  REGSAM access = 0;
  uint64_t epoch = 0;
};

// Handle values: a tag bit no kernel handle of this layer carries, a 24-bit
// generation and the slot; multiples of 4, never NULL nor a predefined root.
constexpr uintptr_t kTag = uintptr_t{1} << 56;
constexpr uintptr_t kSlotBits = 24;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr size_t kMaxSlots = kSlotMask - 1;

struct Slot {
  KeyObject key;
  uint32_t generation = 1;
  bool used = false;
};

struct Handles {
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
};

Handles& handles() {
  static Handles* h = new Handles;  // never destroyed: keys may be closed during exit
  return *h;
}

HKEY encode(size_t slot, uint32_t generation) {
  uintptr_t v = kTag | (static_cast<uintptr_t>(generation & kSlotMask) << (kSlotBits + 2)) | ((slot + 1) << 2);
  return reinterpret_cast<HKEY>(v);
}

Slot* decode(HKEY key) {
  auto v = reinterpret_cast<uintptr_t>(key);
  if ((v & ~(kTag | (kSlotMask << (kSlotBits + 2)) | (kSlotMask << 2))) != 0 || !(v & kTag)) return nullptr;
  size_t slot = ((v >> 2) & kSlotMask);
  auto generation = static_cast<uint32_t>((v >> (kSlotBits + 2)) & kSlotMask);
  Handles& h = handles();
  if (slot == 0 || slot > h.slots.size()) return nullptr;
  Slot& s = h.slots[slot - 1];
  return s.used && (s.generation & kSlotMask) == generation ? &s : nullptr;
}

DWORD insert(const KeyObject& key, HKEY* out) {
  Handles& h = handles();
  size_t slot;
  if (!h.free_slots.empty()) {
    slot = h.free_slots.back();
    h.free_slots.pop_back();
  } else {
    if (h.slots.size() >= kMaxSlots) return ERROR_NO_SYSTEM_RESOURCES;
    h.slots.emplace_back();
    slot = h.slots.size() - 1;
  }
  Slot& s = h.slots[slot];
  s.key = key;
  s.used = true;
  *out = encode(slot, s.generation);
  return ERROR_SUCCESS;
}

bool is_predefined(HKEY key) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  return (v >= 0xFFFFFFFF80000000ull && v <= 0xFFFFFFFF80000060ull) || (v >= 0x80000000ull && v <= 0x80000060ull);
}

REGSAM granted(REGSAM desired) {
  REGSAM a = desired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (a & (MAXIMUM_ALLOWED | GENERIC_ALL)) a |= KEY_ALL_ACCESS;
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  return a & ~(MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// The open store and the key a handle names, with the rights asked for. Only
// the current user's tree lives here: the other roots are refused.
DWORD resolve(HKEY handle, REGSAM needed, KeyObject* out) {
  if (handle == HKEY_CURRENT_USER) {
    *out = {kRootKey, KEY_ALL_ACCESS, 0};
  } else if (is_predefined(handle)) {
    return ERROR_ACCESS_DENIED;
  } else {
    Slot* s = decode(handle);
    if (!s) return ERROR_INVALID_HANDLE;
    *out = s->key;
  }
  Store& store = Store::instance();
  DWORD e = store.ready();
  if (e != ERROR_SUCCESS) return e;
  if (handle == HKEY_CURRENT_USER) out->epoch = store.epoch();
  if (out->epoch != store.epoch()) return ERROR_KEY_DELETED;  // its store is no longer the one in use
  if ((out->access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Every entry point: one at a time through the store lock, and nothing thrown
// out to a C caller.
template <typename F>
LSTATUS entry(F&& body) noexcept {
  try {
    std::lock_guard lock(Store::instance().mutex());
    return static_cast<LSTATUS>(body());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// options: those of RegCreateKeyExW, of which only REG_OPTION_VOLATILE counts.
DWORD open_key(HKEY base, const WCHAR* path, REGSAM desired, bool may_create, DWORD options, HKEY* out,
               DWORD* disposition, const WCHAR* key_class = nullptr) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::u16string cls;
  if (key_class)
    for (const WCHAR* c = key_class; *c; c++) cls += *c;
  KeyObject b;
  DWORD e = resolve(base, 0, &b);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Name> names;
  if ((e = parse_path(path, &names)) != ERROR_SUCCESS) return e;
  KeyId id = 0;
  bool created = false;
  e = run(false, [&] { return find(b.id, names, &id); });
  if (e == ERROR_FILE_NOT_FOUND && may_create) {
    // Windows does not look at the rights of the handle a key is created
    // below (only the new key's own handle gets the rights asked for).
    e = run(true, [&] {
      created = false;
      return create(b.id, names, (options & REG_OPTION_VOLATILE) != 0, cls, &id, &created);
    });
  }
  if (e != ERROR_SUCCESS) return e;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return insert({id, granted(desired), b.epoch}, out);
}

// Gives the class held in column `col` and the write time, which the store
// does not keep (zero), as RegQueryInfoKeyW (`info`) and RegEnumKeyExW do:
// the count is in characters without the terminator; a buffer without room
// for that fails with ERROR_INSUFFICIENT_BUFFER and the size needed (info),
// or with ERROR_MORE_DATA and the size left as it was (enumeration).
DWORD give_class(Use& q, int col, LPWSTR class_name, LPDWORD class_size, PFILETIME last_write, bool info) {
  const size_t chars = q.bytes(col) / 2;
  if (class_name && class_size) {
    if (*class_size <= chars) {
      if (!info) return ERROR_MORE_DATA;
      *class_size = static_cast<DWORD>(chars);
      return ERROR_INSUFFICIENT_BUFFER;
    }
    copy_name(class_name, q.blob(col), chars);
  }
  if (class_size) *class_size = static_cast<DWORD>(chars);
  if (last_write) *last_write = FILETIME{};
  return ERROR_SUCCESS;
}

// The frame of every call on an open key: the lock, the handle and the
// rights it needs, then the body with the key.
template <typename F>
LSTATUS with_key(HKEY handle, REGSAM needed, F&& body) noexcept {
  return entry([&]() -> DWORD {
    KeyObject k;
    DWORD e = resolve(handle, needed, &k);
    return e == ERROR_SUCCESS ? body(k) : e;
  });
}

// Row `index` of an enumeration below the key, handed to on_row.
template <typename F>
DWORD enum_row(Stmt s, const KeyObject& k, DWORD index, F&& on_row) {
  return run(false, [&]() -> DWORD {
    Use q(s);
    int rc = q.bind(1, k.id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return missing_below(k.id, ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return error_from(rc);
    return on_row(q);
  });
}

}  // namespace
}  // namespace prn::posix::reg

using namespace prn::posix::reg;

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options,
                               REGSAM desired, LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  return entry([&] { return open_key(key, sub_key, desired, true, options, result, disposition, key_class); });
}

LSTATUS WINAPI RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  return entry([&] { return open_key(key, sub_key, MAXIMUM_ALLOWED, true, REG_OPTION_NON_VOLATILE, result, nullptr); });
}

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
  return entry([&] { return open_key(key, sub_key, desired, false, 0, result, nullptr); });
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD data_size) {
  return with_key(key, KEY_QUERY_VALUE, [&](const KeyObject& k) -> DWORD {
    if (data && !data_size) return ERROR_INVALID_PARAMETER;
    Name name;
    DWORD e = parse_value_name(value_name, &name);
    if (e != ERROR_SUCCESS) return e;
    if (!data && data_size) *data_size = 0;  // what a size query of a missing value answers
    return run(false, [&]() -> DWORD {
      Use q(Stmt::get_value);
      int rc = q.bind(1, k.id).bind(2, name.fold.data(), name.fold.size()).step();
      if (rc == SQLITE_DONE) return missing_below(k.id, ERROR_FILE_NOT_FOUND);
      if (rc != SQLITE_ROW) return error_from(rc);
      size_t n = q.bytes(1);
      auto stored_type = static_cast<DWORD>(q.integer(0));
      if (type) *type = stored_type;
      if (data) {
        // The caller's buffer stays untouched when the value does not fit.
        if (n > *data_size) return *data_size = static_cast<DWORD>(n), ERROR_MORE_DATA;
        copy_bytes(data, q.blob(1), n);
        terminate_read_text(stored_type, data, n, *data_size);
      }
      if (data_size) *data_size = static_cast<DWORD>(n);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD data_size) {
  return with_key(key, KEY_SET_VALUE, [&](const KeyObject& k) -> DWORD {
    if (!data && data_size) return ERROR_NOACCESS;
    Name name;
    DWORD e = parse_value_name(value_name, &name);
    if (e != ERROR_SUCCESS) return e;
    const DWORD size = stored_size(type, data, data_size);
    if (DWORD u = Store::instance().upgrade_before_write()) return u;  // values keep the order they were set in
    return run(false, [&]() -> DWORD {
      DWORD r = Use(Stmt::update_value)
                    .bind(1, k.id)
                    .bind(2, name.fold.data(), name.fold.size())
                    .bind(3, static_cast<int64_t>(type))
                    .bind(4, data, size)
                    .exec();
      if (r != ERROR_SUCCESS || sqlite3_changes(Store::instance().db())) return r;
      r = Use(Stmt::set_value)
              .bind(1, k.id)
              .bind(2, name.fold.data(), name.fold.size())
              .bind(3, name.text.data(), name.text.size())
              .bind(4, static_cast<int64_t>(type))
              .bind(5, data, size)
              .exec();
      if (r != ERROR_SUCCESS) return r;
      return sqlite3_changes(Store::instance().db()) ? static_cast<DWORD>(ERROR_SUCCESS)
                                                     : static_cast<DWORD>(ERROR_KEY_DELETED);
    });
  });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  return with_key(key, 0, [&](const KeyObject& k) -> DWORD {
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    std::vector<Name> names;
    DWORD e = parse_path(sub_key, &names);
    if (e != ERROR_SUCCESS) return e;
    return run(true, [&]() -> DWORD {
      KeyId target;
      DWORD r = find(k.id, names, &target);
      if (r != ERROR_SUCCESS) return r;
      if (target == kRootKey) return ERROR_ACCESS_DENIED;
      Use child(Stmt::has_child);
      int rc = child.bind(1, target).step();
      if (rc != SQLITE_ROW) return error_from(rc);
      if (child.integer(0)) return ERROR_ACCESS_DENIED;  // a key with subkeys stays
      if ((r = Use(Stmt::delete_values_of).bind(1, target).exec()) != ERROR_SUCCESS) return r;
      return Use(Stmt::delete_key).bind(1, target).exec();
    });
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  return with_key(key, KEY_SET_VALUE, [&](const KeyObject& k) -> DWORD {
    Name name;
    DWORD e = parse_value_name(value_name, &name);
    if (e != ERROR_SUCCESS) return e;
    return run(false, [&]() -> DWORD {
      DWORD r = Use(Stmt::delete_value).bind(1, k.id).bind(2, name.fold.data(), name.fold.size()).exec();
      if (r != ERROR_SUCCESS) return r;
      return sqlite3_changes(Store::instance().db()) ? static_cast<DWORD>(ERROR_SUCCESS)
                                                     : missing_below(k.id, ERROR_FILE_NOT_FOUND);
    });
  });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD, LPWSTR class_name,
                             LPDWORD class_size, PFILETIME last_write) {
  return with_key(key, KEY_ENUMERATE_SUB_KEYS, [&](const KeyObject& k) -> DWORD {
    if (!name || !name_size) return ERROR_INVALID_PARAMETER;
    return enum_row(Store::instance().newest(Stmt::enum_key, Stmt::enum_key_v2), k, index, [&](Use& q) -> DWORD {
      size_t chars = q.bytes(0) / 2;
      if (chars >= *name_size) return ERROR_MORE_DATA;
      DWORD r = give_class(q, 1, class_name, class_size, last_write, false);
      if (r != ERROR_SUCCESS) return r;
      copy_name(name, q.blob(0), chars);
      *name_size = static_cast<DWORD>(chars);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD, LPDWORD type,
                             LPBYTE data, LPDWORD data_size) {
  return with_key(key, KEY_QUERY_VALUE, [&](const KeyObject& k) -> DWORD {
    if (!name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    return enum_row(Store::instance().newest(Stmt::enum_value, Stmt::enum_value_v2), k, index, [&](Use& q) -> DWORD {
      size_t chars = q.bytes(0) / 2;
      size_t n = q.bytes(2);
      auto stored_type = static_cast<DWORD>(q.integer(1));
      const DWORD capacity = data_size ? *data_size : 0;
      if (type) *type = stored_type;
      if (data_size) *data_size = static_cast<DWORD>(n);
      // The name first: one that fits is written even when the data does not.
      if (chars >= *name_size) return ERROR_MORE_DATA;
      copy_name(name, q.blob(0), chars);
      *name_size = static_cast<DWORD>(chars);
      if (data) {
        if (n > capacity) return ERROR_MORE_DATA;
        copy_bytes(data, q.blob(2), n);
        terminate_read_text(stored_type, data, n, capacity);
      }
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR class_name, LPDWORD class_size, LPDWORD, LPDWORD sub_keys,
                                LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                                LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_descriptor,
                                PFILETIME last_write) {
  return with_key(key, KEY_QUERY_VALUE, [&](const KeyObject& k) -> DWORD {
    return run(false, [&]() -> DWORD {
      Use q(Store::instance().newest(Stmt::key_info, Stmt::key_info_v2));
      int rc = q.bind(1, k.id).step();
      if (rc != SQLITE_ROW) return error_from(rc);
      if (!q.integer(0)) return ERROR_KEY_DELETED;
      DWORD r = give_class(q, 6, class_name, class_size, last_write, true);
      if (r != ERROR_SUCCESS) return r;
      const struct {
        LPDWORD out;
        int64_t value;
      } fields[] = {{sub_keys, q.integer(1)},           {max_sub_key_len, q.integer(2) / 2},
                    {max_class_len, q.integer(7) / 2},   {values, q.integer(3)},
                    {max_value_name_len, q.integer(4) / 2}, {max_value_len, q.integer(5)},
                    {security_descriptor, 0}};
      for (const auto& f : fields)
        if (f.out) *f.out = static_cast<DWORD>(f.value);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  return entry([&]() -> DWORD {
    if (is_predefined(key)) return ERROR_SUCCESS;  // as on Windows: roots need no closing
    Slot* s = decode(key);
    if (!s) return ERROR_INVALID_HANDLE;
    handles().free_slots.push_back(static_cast<uint32_t>(s - handles().slots.data()));
    s->used = false;
    s->key = {};
    s->generation++;
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
