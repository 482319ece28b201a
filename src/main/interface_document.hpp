#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <string_view>

namespace varnel {

// The builder made from the whole compiled-in interface document.
ObjectRef<GtkBuilder> build_interface();

// A reference to the object `id` of `builder`, which must be a `type` or derived from it.
ObjectRef<GObject> fetch_object(GtkBuilder* builder, const char* id, GType type);

template <typename T> ObjectRef<T> fetch(GtkBuilder* builder, const char* id, GType type) {
  return ObjectRef<T>::adopt(reinterpret_cast<T*>(fetch_object(builder, id, type).release()));
}

} // namespace varnel
