/* The cheapest way to show an inventory in the same device table: each row goes into the
 * store while SQLite steps, with no list in between. The yardstick for Varnel's load.
 * Usage: streaming_viewer [--refresh|--session] FILE; prints "loaded" once its window is
 * mapped, then ends, as the benchmark's memory probe of Varnel does. With --refresh it then
 * empties the shown store and streams the file into it again, and prints "refresh SECONDS";
 * with --session it stays and answers session_run's commands, its refresh the same. */
#include "session.h"

#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdio.h>

#define FIELDS 12

/* Titles in the order of the SELECT below; index i means the same field in the query, the store
   and the view. */
static const char* const kFields[FIELDS] = {"kbwID",   "serialNo", "vendor",  "model",
                                            "cpuArch", "ramSize",  "hddSize", "mac",
                                            "os",      "hostName", "onLine",  "notice"};

static void insert_table(sqlite3* db, GtkListStore* store, const char* table) {
  /* %w doubles any double quote inside the name, so a table called a"b is selected as "a""b". */
  char* sql = sqlite3_mprintf("SELECT kbwID, serialNo, vendor, model, cpuArch, ramSize, "
                              "hddSize, mac, os, hostName, onLine, notice FROM \"%w\"",
                              table);
  sqlite3_stmt* stmt = NULL;
  sqlite3_prepare_v2(db, sql, -1, &stmt, NULL);
  sqlite3_free(sql);
  gint columns[FIELDS];
  /* The initializer leaves the whole array zeroed, as g_value_init requires of each value. */
  GValue values[FIELDS] = {G_VALUE_INIT};
  for (int i = 0; i < FIELDS; ++i) {
    columns[i] = i;
    g_value_init(&values[i], G_TYPE_STRING);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < FIELDS; ++i) {
      /* The value borrows SQLite's buffer, which is valid until the next step. The store copies
         the text during the insert below, so nothing has to be freed per row. */
      g_value_set_static_string(&values[i], (const char*)sqlite3_column_text(stmt, i));
    }
    GtkTreeIter iter;
    /* Position -1 appends. Passing all the columns at once announces the row already filled,
       instead of one insertion followed by a change. */
    gtk_list_store_insert_with_valuesv(store, &iter, -1, columns, values, FIELDS);
  }
  for (int i = 0; i < FIELDS; ++i) {
    g_value_unset(&values[i]);
  }
  sqlite3_finalize(stmt);
}

static gboolean load(GtkListStore* store, const char* file) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "cannot open %s\n", file);
    /* A failed open can still leave a handle to release, and closing NULL does nothing. */
    sqlite3_close(db);
    return FALSE;
  }
  sqlite3_stmt* list = NULL;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY 1",
                     -1, &list, NULL);
  while (sqlite3_step(list) == SQLITE_ROW) {
    /* The copy keeps the name independent of the list statement, which stays open while the table
       is read. */
    char* table = g_strdup((const char*)sqlite3_column_text(list, 0));
    insert_table(db, store, table);
    g_free(table);
  }
  sqlite3_finalize(list);
  sqlite3_close(db);
  return TRUE;
}

/* Packs the store and file for reload; both are borrowed and must outlive the session. */
typedef struct {
  GtkListStore* store;
  const char* file;
} Shown;

static void reload(gpointer data) {
  Shown* shown = data;
  /* load only appends, so the old rows have to go first. Clearing keeps the sort column, so after
     a header click the new rows are put in sorted order as they arrive. */
  gtk_list_store_clear(shown->store);
  load(shown->store, shown->file);
}

int main(int argc, char** argv) {
  const gboolean refresh = argc == 3 && g_strcmp0(argv[1], "--refresh") == 0;
  const gboolean session = argc == 3 && g_strcmp0(argv[1], "--session") == 0;
  /* An accepted option raises the expected count by one: "FILE" needs 2 arguments and "--session
     FILE" needs 3. An unknown option before the file leaves 3 against 2 and is refused. GTK is
     initialised only once the count is right. */
  if (argc != 2 + (refresh || session) || !gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "usage: streaming_viewer [--refresh|--session] FILE (under a display)\n");
    return 2;
  }
  const char* file = argv[argc - 1];
  GType types[FIELDS];
  for (int i = 0; i < FIELDS; ++i) {
    types[i] = G_TYPE_STRING;
  }
  GtkListStore* store = gtk_list_store_newv(FIELDS, types);
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  for (int i = 0; i < FIELDS; ++i) {
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    gtk_tree_view_column_set_title(column, kFields[i]);
    gtk_tree_view_column_set_resizable(column, TRUE);
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(column), renderer, TRUE);
    gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(column), renderer, "text", i);
    gtk_tree_view_column_set_clickable(column, TRUE);
    /* Ties the header to store column i, so that a click, including the one made by the "sort"
       command, sorts the store itself. */
    gtk_tree_view_column_set_sort_column_id(column, i);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 600);

  /* The view is already attached to the store here, but the window is not yet shown. */
  if (!load(store, file)) {
    return 1;
  }
  gtk_widget_show_all(window);
  /* Handles events without blocking until the window is mapped, so "loaded" is not printed early. */
  while (!gtk_widget_get_mapped(window)) {
    gtk_main_iteration_do(FALSE);
  }
  printf("loaded\n");
  fflush(stdout);
  if (session) {
    /* May live on the stack, since session_run uses it while it runs and main returns right after. */
    Shown shown = {store, file};
    session_run(GTK_TREE_VIEW(view), reload, &shown);
    return 0;
  }
  if (refresh) {
    /* Measures clearing and streaming with the view attached; painting left to the main loop is
       not included. */
    const gint64 start = g_get_monotonic_time();
    gtk_list_store_clear(store);
    if (!load(store, file)) {
      return 1;
    }
    printf("refresh %.3f\n", (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC);
  }
  return 0;
}
