#pragma once
// Move-only owners of GObject references and GLib memory.
#include <glib-object.h>

#include <utility>

namespace kestrova::webview {

// Owns one reference to a GObject (g_object_unref on release).
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GRef Take(T* p) { return GRef(p); }
  // Adds a reference of its own; a floating reference is sunk.
  static GRef Ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr); }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// Owns a g_malloc'd string.
class GChars {
 public:
  explicit GChars(gchar* s) : s_(s) {}
  GChars(GChars&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  GChars(const GChars&) = delete;
  GChars& operator=(const GChars&) = delete;
  ~GChars() { g_free(s_); }
  const gchar* get() const { return s_; }

 private:
  gchar* s_;
};

}  // namespace kestrova::webview
