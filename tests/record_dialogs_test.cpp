// The six record dialogs of the interface document: built, hidden and complete.
#include "interface_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace varnel {
namespace {

using ::testing::ElementsAreArray;

// Compares the widgets of a freshly built GTK interface with two tables, one row per dialog and
// one per entry field. The fixture builds the interface for each test and finds widgets by id; the
// tests then walk their table and read the widgets' properties without showing a dialog or sending
// a response. Each looked-up dialog or entry has its type asserted before it is cast, and the
// trace names the id of the row that failed.
struct DialogCase {
  const char* id;
  const char* title;
  const char* opened_by; // the main-window control with the same label
  std::vector<std::string> labels;
  bool buttons_can_default;
};

// Labels must match in spelling and order, including the case difference between "ID" in the first
// dialog and "Id" in the others. Each title is also the expected label of the opened_by button, so
// a change of wording has to be made in both places.
const DialogCase kDialogs[] = {
    {"addDeviceDialog",
     "Gerät hinzufügen",
     "addDevButton",
     {"ID", "Marke", "Modell", "Betriebssystem", "Hostname"},
     false},
    {"getDeviceDialog",
     "Gerät ausleihen",
     "buttonGetDevice",
     {"Id", "Personennummer", "Gerätenummer"},
     false},
    {"giveBackDeviceDialog", "Gerät zurückgeben", "buttonGiveBack", {"Id der Ausleihung"}, true},
    {"deleteDeviceDialog", "Gerät entfernen", "deleteDevButton", {"Id des Gerätes"}, false},
    {"deleteUserDialog", "Person entfernen", "deleteUserButton", {"Id der Person"}, false},
    {"addUserDialog",
     "Person hinzufügen",
     "addUserButton",
     {"Id", "Vorname", "Nachname", "Klasse"},
     false},
};

struct EntryCase {
  const char* id;
  const char* placeholder;
  // False means only that the input purpose is not GTK_INPUT_PURPOSE_NUMBER.
  bool number;
};

// A placeholder of "0" does not imply a numeric purpose: giveBackDevEntryId, deleteDevEntryId and
// deleteUserEntry show it with number false.
const EntryCase kEntries[] = {
    {"addDevEntryId", "0", true},
    {"addDevEntryBrand", "Lenovo", false},
    {"addDevEntryModel", "IdeaPad 330-15IKB", false},
    {"addDevEntryOS", "Debian 9", false},
    {"addDevEntryHostname", "debian-l-0", false},
    {"getDevEntryId", "0", true},
    {"getDevEntryUserId", "0", true},
    {"getDevEntryDevId", "0", true},
    {"giveBackDevEntryId", "0", false},
    {"deleteDevEntryId", "0", false},
    {"deleteUserEntry", "0", false},
    {"addUserEntryId", "0", true},
    {"addUserEntryName", "Max", false},
    {"addUserEntrySurename", "Mustermann", false},
    {"addUserEntryClass", "5/1", false},
};

class RecordDialogs : public ::testing::Test {
protected:
  // GoogleTest creates a new fixture object for each test, so no widget state carries over.
  ObjectRef<GtkBuilder> builder = build_interface();
  // The pointer is borrowed from the builder and must not be released by the caller. An unknown id
  // gives null, which the GTK_IS_ checks reject.
  GObject* object(const char* id) const { return gtk_builder_get_object(builder.get(), id); }
};

// Gives a marker text instead of null when there is no image or icon name, so the comparison fails
// with a readable message.
std::string icon_of(GtkWidget* button) {
  GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button));
  if (!GTK_IS_IMAGE(image)) {
    return "<no image>";
  }
  // Starts as null because GTK may leave it untouched when the image does not hold a named icon.
  const gchar* name = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
  return name ? name : "<no icon>";
}

TEST_F(RecordDialogs, EachIsAHiddenDialogWithItsTitleLabelsAndResponses) {
  for (const DialogCase& c : kDialogs) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(GTK_IS_DIALOG(object(c.id)));
    GtkDialog* dialog = GTK_DIALOG(object(c.id));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog)));

    GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(dialog));
    ASSERT_TRUE(GTK_IS_HEADER_BAR(titlebar));
    EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(titlebar)), c.title);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(object(c.opened_by))), c.title);

    std::vector<std::string> labels;
    // Only direct children of the content area are looked at, so a label moved into a nested box
    // would count as missing. Other children, such as entries, are skipped.
    GList* children =
        gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
    for (GList* child = children; child; child = child->next) {
      if (GTK_IS_LABEL(child->data)) {
        labels.emplace_back(gtk_label_get_text(GTK_LABEL(child->data)));
      }
    }
    // Frees the list alone; the widgets still belong to the container.
    g_list_free(children);
    EXPECT_THAT(labels, ElementsAreArray(c.labels));

    const struct {
      gint response;
      const char* label;
      const char* icon;
    } responses[] = {{GTK_RESPONSE_OK, "Speichern", "document-save"},
                     {GTK_RESPONSE_CANCEL, "Abbrechen", "dialog-cancel"}};
    for (const auto& expected : responses) {
      // Finds the button by its response id, so its position in the dialog does not matter.
      GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, expected.response);
      ASSERT_TRUE(GTK_IS_BUTTON(button)) << expected.label;
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), expected.label);
      EXPECT_EQ(icon_of(button), expected.icon);
      // Without this property, GTK's settings may hide the icon of a button that also has a label.
      EXPECT_TRUE(gtk_button_get_always_show_image(GTK_BUTTON(button)));
      EXPECT_EQ(gtk_widget_get_can_default(button), c.buttons_can_default) << expected.label;
    }
  }
}

TEST_F(RecordDialogs, EntriesAreEmptyWithPlaceholderAndDeclaredPurpose) {
  for (const EntryCase& c : kEntries) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(GTK_IS_ENTRY(object(c.id)));
    GtkEntry* entry = GTK_ENTRY(object(c.id));
    EXPECT_STREQ(gtk_entry_get_text(entry), "");
    EXPECT_STREQ(gtk_entry_get_placeholder_text(entry), c.placeholder);
    EXPECT_EQ(gtk_entry_get_input_purpose(entry) == GTK_INPUT_PURPOSE_NUMBER, c.number);
  }
}

} // namespace
} // namespace varnel
