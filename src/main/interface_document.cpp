#include "interface_document.hpp"

#include "stop.hpp"

#include <string>

namespace varnel {

ObjectRef<GtkBuilder> build_interface() {
  GError* error = nullptr;
  GBytes* document =
      g_resources_lookup_data("/varnel/varnel.ui", G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (document == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw Stop("varnel: the interface document is missing from the program: " + message);
  }
  gsize length = 0;
  const auto* text = static_cast<const gchar*>(g_bytes_get_data(document, &length));
  auto builder =
      ObjectRef<GtkBuilder>::adopt(gtk_builder_new_from_string(text, static_cast<gssize>(length)));
  g_bytes_unref(document);
  return builder;
}

ObjectRef<GObject> fetch_object(GtkBuilder* builder, const char* id, GType type) {
  GObject* object = gtk_builder_get_object(builder, id);
  if (object == nullptr) {
    throw Stop(std::string("varnel: the interface has no object '") + id + "'");
  }
  auto ref = ObjectRef<GObject>::sink(object);
  if (!g_type_is_a(G_OBJECT_TYPE(object), type)) {
    throw Stop(std::string("varnel: the interface object '") + id + "' is a " +
               G_OBJECT_TYPE_NAME(object) + ", not a " + g_type_name(type));
  }
  return ref;
}

} // namespace varnel
