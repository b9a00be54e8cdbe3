// Owning handles for GLib's reference-counted and allocated objects: one reference (or allocation), let go
// when the handle goes.
#pragma once

#include <glib-object.h>

namespace velmora::desktop {

// How one kind of object is let go: g_object_unref for every GObject type; the other kinds that the backend
// holds say their own way below (or beside their library's header).
template <class T>
struct Release {
  static void free(T* p) { g_object_unref(p); }
};
template <>
struct Release<GBytes> {
  static void free(GBytes* p) { g_bytes_unref(p); }
};
template <>
struct Release<GVariant> {
  static void free(GVariant* p) { g_variant_unref(p); }
};
template <>
struct Release<GError> {
  static void free(GError* p) { g_error_free(p); }
};
template <>
struct Release<GDateTime> {
  static void free(GDateTime* p) { g_date_time_unref(p); }
};
template <>
struct Release<GPtrArray> {
  static void free(GPtrArray* p) { g_ptr_array_unref(p); }
};
template <>
struct Release<GMainLoop> {
  static void free(GMainLoop* p) { g_main_loop_unref(p); }
};
// Text that GLib allocated (gchar*).
template <>
struct Release<char> {
  static void free(char* p) { g_free(p); }
};

// One reference of an object, released on destruction.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset(T* adopted = nullptr) {
    if (p_) Release<T>::free(p_);
    p_ = adopted;
  }
  // Gives up the reference without releasing it.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace velmora::desktop
