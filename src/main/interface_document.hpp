#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <string_view>

namespace varnel {

// The builder made from the whole compiled-in interface document.
ObjectRef<GtkBuilder> build_interface();

// A reference to the object `id` of `builder`, which must be a `type` or derived from it.
ObjectRef<GObject> fetch_object(GtkBuilder* builder, const char* id, GType type);

// The GType of each class fetched by id; fetching a class without one here does not compile.
inline GType gtype_of(GtkWindow*) {
  return GTK_TYPE_WINDOW;
}
inline GType gtype_of(GtkButton*) {
  return GTK_TYPE_BUTTON;
}
inline GType gtype_of(GtkAboutDialog*) {
  return GTK_TYPE_ABOUT_DIALOG;
}
inline GType gtype_of(GtkScrolledWindow*) {
  return GTK_TYPE_SCROLLED_WINDOW;
}
inline GType gtype_of(GtkNotebook*) {
  return GTK_TYPE_NOTEBOOK;
}

// A reference to the object `id` of `builder`, which must be a T or derived from it.
template <typename T> ObjectRef<T> fetch(GtkBuilder* builder, const char* id) {
  return ObjectRef<T>::adopt(reinterpret_cast<T*>(
      fetch_object(builder, id, gtype_of(static_cast<T*>(nullptr))).release()));
}

} // namespace varnel
