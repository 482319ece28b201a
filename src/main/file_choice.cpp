#include "file_choice.hpp"

#include "stop.hpp"

namespace varnel {

FileChoice choose_inventory_file(GtkWindow* parent) {
  FileChoice choice;
  choice.chooser = ObjectRef<GtkWidget>::sink(gtk_file_chooser_dialog_new(
      "Datenbank öffnen", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkDialog* dialog = GTK_DIALOG(choice.chooser.get());
  gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, "_Open", GTK_RESPONSE_ACCEPT);

  if (gtk_dialog_run(dialog) != GTK_RESPONSE_ACCEPT) {
    throw Stop::exact("Please select a file!");
  }
  GCharPtr filename(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  gtk_widget_hide(choice.chooser.get());
  if (!filename) {
    throw Stop("the file chooser gave no local file name");
  }
  // The bytes go to the reader unchanged, so a name that is not UTF-8 opens like any other.
  choice.path = filename.get();
  return choice;
}

} // namespace varnel
