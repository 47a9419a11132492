// One owning wrapper for every kind of system resource, and an alias per kind.
//
// The verbs are the same everywhere: get, reset, release, and put for
// out-parameters. Copies are refused, moves allowed. Closing on the way out
// keeps the caller's last error as the failing call left it.
#pragma once

#include "platform.h"

namespace prn {

template <typename Traits>
class unique_any {
 public:
  using value_type = typename Traits::type;

  unique_any() = default;
  explicit unique_any(value_type v) : value_(v) {}
  ~unique_any() { reset(); }
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  unique_any(unique_any&& other) noexcept : value_(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  value_type get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::invalid(); }
  bool valid() const { return value_ != Traits::invalid(); }

  void reset(value_type v = Traits::invalid()) {
    if (value_ != Traits::invalid()) {
      os::detail::preserve_last_error keep;
      Traits::close(value_);
    }
    value_ = v;
  }
  value_type release() {
    value_type v = value_;
    value_ = Traits::invalid();
    return v;
  }
  // For out-parameters: closes what is held and hands out the slot.
  value_type* put() {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::invalid();
};

namespace detail {
struct handle_traits {  // threads, events: NULL means none
  using type = HANDLE;
  static type invalid() { return nullptr; }
  static void close(type h) { os::CloseHandle(h); }
};
struct file_traits {  // pipes and files: INVALID_HANDLE_VALUE means none
  using type = HANDLE;
  static type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(type h) { os::CloseHandle(h); }
};
struct hkey_traits {
  using type = HKEY;
  static type invalid() { return nullptr; }
  static void close(type k) { os::RegCloseKey(k); }
};
struct hglobal_traits {
  using type = HGLOBAL;
  static type invalid() { return nullptr; }
  static void close(type g) { os::GlobalFree(g); }
};
struct heap_traits {  // blocks of the process heap
  using type = void*;
  static type invalid() { return nullptr; }
  static void close(type p) { os::HeapFree(os::GetProcessHeap(), 0, p); }
};
}  // namespace detail

using unique_handle = unique_any<detail::handle_traits>;
using unique_thread = unique_any<detail::handle_traits>;
using unique_event = unique_any<detail::handle_traits>;
using unique_pipe = unique_any<detail::file_traits>;
using unique_hkey = unique_any<detail::hkey_traits>;
using unique_hglobal = unique_any<detail::hglobal_traits>;
using unique_heap = unique_any<detail::heap_traits>;

// Holds a global block locked for as long as it lives.
class global_lock {
 public:
  explicit global_lock(HGLOBAL block) : block_(block), data_(os::GlobalLock(block)) {}
  ~global_lock() {
    if (data_) os::GlobalUnlock(block_);
  }
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;
  void* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  HGLOBAL block_;
  void* data_;
};

}  // namespace prn
