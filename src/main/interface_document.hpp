#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <string_view>

namespace varnel {

// The builder made from the whole compiled-in interface document.
ObjectRef<GtkBuilder> build_interface();

// A reference to the object `id` of `builder`, which must be a `type` or derived from it.
ObjectRef<GObject> fetch_object(GtkBuilder* builder, const char* id, GType type);

// The GType of each class fetched by id; a class without an entry here does not compile.
template <typename T> struct GTypeOf;
template <> struct GTypeOf<GtkWindow> {
  static GType get() { return GTK_TYPE_WINDOW; }
};
template <> struct GTypeOf<GtkButton> {
  static GType get() { return GTK_TYPE_BUTTON; }
};
template <> struct GTypeOf<GtkAboutDialog> {
  static GType get() { return GTK_TYPE_ABOUT_DIALOG; }
};
template <> struct GTypeOf<GtkScrolledWindow> {
  static GType get() { return GTK_TYPE_SCROLLED_WINDOW; }
};
template <> struct GTypeOf<GtkNotebook> {
  static GType get() { return GTK_TYPE_NOTEBOOK; }
};
template <> struct GTypeOf<GtkDialog> {
  static GType get() { return GTK_TYPE_DIALOG; }
};

// A reference to the object `id` of `builder`, which must be a T or derived from it.
template <typename T> ObjectRef<T> fetch(GtkBuilder* builder, const char* id) {
  return ObjectRef<T>::adopt(
      reinterpret_cast<T*>(fetch_object(builder, id, GTypeOf<T>::get()).release()));
}

} // namespace varnel
