/* A GTK program with none of Varnel's code: a file chooser dialog answered before anything
 * else shows, then a window with a header bar, a label and a notebook page, closed from its
 * title bar. What the memory checker or GTK reports about this program comes from GTK and the
 * libraries under it, never from Varnel. */
#include <gtk/gtk.h>

int main(void) {
  if (!gtk_init_check(NULL, NULL)) {
    return 1;
  }
  /* As many names as a larger interface's types, properties and signals bring. */
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    g_snprintf(name, sizeof name, "gtk-alone-name-%d", i);
    g_quark_from_string(name);
  }
  /* The same title as Varnel's, so that the same test driver answers it. */
  GtkWidget *chooser = gtk_file_chooser_dialog_new("Datenbank öffnen", NULL,
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "_Open",
                                                   GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_run(GTK_DIALOG(chooser));
  gtk_widget_destroy(chooser);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), "gtk-alone");
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
  GtkWidget *notebook = gtk_notebook_new();
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("Inhalt"),
                           gtk_label_new("Seite"));
  gtk_container_add(GTK_CONTAINER(window), notebook);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
