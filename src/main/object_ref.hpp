#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace varnel {

// Holds one reference to a GObject and drops it when it goes.
template <typename T> class ObjectRef {
public:
  ObjectRef() = default;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(other.release()) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.release();
    }
    return *this;
  }
  ~ObjectRef() { reset(); }

  // Takes over a reference the caller already owns.
  static ObjectRef adopt(T* object) {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a reference of its own, sinking a floating one: for objects just made or fetched.
  static ObjectRef sink(T* object) {
    ObjectRef ref;
    ref.object_ = static_cast<T*>(g_object_ref_sink(object));
    return ref;
  }
  // Takes one more reference to an object someone else holds too.
  static ObjectRef share(T* object) {
    ObjectRef ref;
    ref.object_ = static_cast<T*>(g_object_ref(object));
    return ref;
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (T* object = release()) {
      g_object_unref(object);
    }
  }

private:
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

} // namespace varnel
