#include "interface_document.hpp"

#include "stop.hpp"

#include <string>

namespace varnel {

ObjectRef<GtkBuilder> build_interface() {
  GError* raw_error = nullptr;
  const GBytesPtr document(
      g_resources_lookup_data("/varnel/varnel.ui", G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
  const GErrorPtr error(raw_error);
  if (!document) {
    throw Stop(std::string("the interface document is missing from the program: ") +
               error->message);
  }
  // The document's bytes as compiled in, final line feed included: the resource is built
  // without preprocessing, so nothing strips blanks on the way.
  gsize length = 0;
  const auto* text = static_cast<const gchar*>(g_bytes_get_data(document.get(), &length));
  return ObjectRef<GtkBuilder>::adopt(
      gtk_builder_new_from_string(text, static_cast<gssize>(length)));
}

ObjectRef<GObject> fetch_object(GtkBuilder* builder, const char* id, GType type) {
  GObject* object = gtk_builder_get_object(builder, id);
  if (object == nullptr) {
    throw Stop(std::string("the interface has no object '") + id + "'");
  }
  auto ref = ObjectRef<GObject>::sink(object);
  if (!g_type_is_a(G_OBJECT_TYPE(object), type)) {
    throw Stop(std::string("the interface object '") + id + "' is a " + G_OBJECT_TYPE_NAME(object) +
               ", not a " + g_type_name(type));
  }
  return ref;
}

} // namespace varnel
