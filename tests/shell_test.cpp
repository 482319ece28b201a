// Widget tests of the application shell, in the process, under a virtual display.
#include "device_table.hpp"
#include "insert_data.hpp"
#include "interface_document.hpp"
#include "inventory_fixture.hpp"
#include "signal_handlers.hpp"
#include "stop.hpp"
#include "store_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace varnel {
namespace {

using fixture::create_device_table;
using fixture::exec_sql;
using fixture::insert_device;
using fixture::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using fixture::Row;
using fixture::rows_of;

// The row the tests expect for a device inserted under this prefix: "a1" gives "a1-0", "a1-1" and
// so on, one text for each device field.
Row device_row(const std::string& prefix) {
  Row row;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    row.push_back(prefix + "-" + std::to_string(i));
  }
  return row;
}

TEST(InterfaceDocument, YieldsTheSixObjectsWithTheirClasses) {
  auto builder = build_interface();
  const struct {
    const char* id;
    GType required;
  } objects[] = {
      {"mainWindow", GTK_TYPE_WINDOW},        {"buttonOpenAbout", GTK_TYPE_BUTTON},
      {"aboutVarnel", GTK_TYPE_ABOUT_DIALOG}, {"pageDevicesLayout", GTK_TYPE_SCROLLED_WINDOW},
      {"buttonRefresh", GTK_TYPE_BUTTON},     {"mainTabWidget", GTK_TYPE_NOTEBOOK}};
  for (const auto& object : objects) {
    auto ref = fetch_object(builder.get(), object.id, object.required);
    EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(ref.get()), object.required)) << object.id;
  }
  // The table above asks only for a GtkWindow, which subclasses satisfy too; this pins the main
  // window to the application window class.
  EXPECT_TRUE(GTK_IS_APPLICATION_WINDOW(gtk_builder_get_object(builder.get(), "mainWindow")));
}

// An absent id and an id of another class both have to end in a Stop. The message must name the
// id, and for the wrong class also the type found and the type wanted.
TEST(InterfaceDocument, MissingOrWrongObjectStopsNamingTheId) {
  auto builder = build_interface();
  EXPECT_THAT(fixture::stop_message<Stop>(
                  [&] { fetch_object(builder.get(), "noSuchWidget", GTK_TYPE_BUTTON); }),
              HasSubstr("'noSuchWidget'"));
  EXPECT_THAT(
      fixture::stop_message<Stop>([&] { fetch<GtkButton>(builder.get(), "mainTabWidget"); }),
      HasSubstr("'mainTabWidget' is a GtkNotebook, not a GtkButton"));
}

TEST(InterfaceDocument, TextsShowAsWrittenAndInertControlsHaveNoHandler) {
  // The suite runs under a French locale setting; nothing may be translated.
  auto builder = build_interface();
  auto text_of = [&](const char* id) {
    return std::string(gtk_label_get_text(GTK_LABEL(gtk_builder_get_object(builder.get(), id))));
  };
  EXPECT_EQ(text_of("pageDevices"), "Geräte");
  EXPECT_EQ(text_of("mainMenuLabel"), "Edit");
  GtkHeaderBar* header = GTK_HEADER_BAR(gtk_builder_get_object(builder.get(), "headerBar"));
  EXPECT_STREQ(gtk_header_bar_get_subtitle(header), "Laptop Manager");
  EXPECT_STREQ(
      gtk_button_get_label(GTK_BUTTON(gtk_builder_get_object(builder.get(), "buttonOpenAbout"))),
      "Über Varnel");

  // The built document alone must connect nothing: the refresh button, for one, gets its behaviour
  // from connect_refresh_handler(), and a handler from the document would run beside it.
  for (const char* id : {"addDevButton", "addUserButton", "deleteDevButton", "deleteUserButton",
                         "buttonGetDevice", "buttonGiveBack", "buttonRefresh", "buttonOpenAbout"}) {
    GObject* button = gtk_builder_get_object(builder.get(), id);
    // Ends the test here, since the signal query below needs a real object.
    ASSERT_NE(button, nullptr) << id;
    for (const char* signal : {"pressed", "clicked"}) {
      EXPECT_FALSE(
          g_signal_has_handler_pending(button, g_signal_lookup(signal, GTK_TYPE_BUTTON), 0, FALSE))
          << id << " " << signal;
    }
  }
}

TEST(DeviceTable, TwelveResizableSortableColumnsEachShowingItsStoreColumn) {
  auto store = make_device_store();
  // The loop below indexes columns 0 to 11, so a wrong count has to end the test before it.
  ASSERT_EQ(gtk_tree_model_get_n_columns(GTK_TREE_MODEL(store.get())), 12);
  DeviceTable table = make_device_table(store.get());
  ASSERT_EQ(gtk_tree_view_get_n_columns(table.view.get()), 12u);

  GtkTreeIter iter;
  // Each value carries its store column's number, so a view column bound to the wrong store column
  // shows the wrong text.
  gtk_list_store_insert_with_values(store.get(), &iter, -1, 0, "v0", 1, "v1", 2, "v2", 3, "v3", 4,
                                    "v4", 5, "v5", 6, "v6", 7, "v7", 8, "v8", 9, "v9", 10, "v10",
                                    11, "v11", -1);
  std::vector<std::string> titles;
  for (gint i = 0; i < 12; ++i) {
    GtkTreeViewColumn* column = gtk_tree_view_get_column(table.view.get(), i);
    // The order in the view and in table.columns must agree, because the refresh test picks the
    // header it clicks by its index there.
    EXPECT_EQ(column, table.columns[static_cast<std::size_t>(i)].get());
    titles.emplace_back(gtk_tree_view_column_get_title(column));
    EXPECT_TRUE(gtk_tree_view_column_get_resizable(column));
    EXPECT_TRUE(gtk_tree_view_column_get_clickable(column));
    EXPECT_EQ(gtk_tree_view_column_get_sort_column_id(column), i);

    // Nothing is drawn here, so no renderer has been given a row yet. This call loads the row's
    // values into the column's cells as drawing would, and the text can then be read back.
    gtk_tree_view_column_cell_set_cell_data(column, GTK_TREE_MODEL(store.get()), &iter, FALSE,
                                            FALSE);
    // The caller owns the list but not the renderers in it, so only the list is freed; the text
    // from g_object_get() is a copy and is freed as well.
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
    ASSERT_EQ(g_list_length(cells), 1u);
    ASSERT_TRUE(GTK_IS_CELL_RENDERER_TEXT(cells->data));
    gchar* shown = nullptr;
    g_object_get(cells->data, "text", &shown, nullptr);
    EXPECT_EQ(std::string(shown), "v" + std::to_string(i));
    g_free(shown);
    g_list_free(cells);
  }
  EXPECT_THAT(titles, ElementsAre("kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize",
                                  "hddSize", "mac", "os", "hostName", "onLine", "notice"));
}

// A fresh database path, store and table for each test. The order of the members matters: the path
// lies in `dir` and the table is made over the store, so both must come after what they use.
// Destruction runs backwards, so the table goes before the store, and the folder last.
class Filling : public ::testing::Test {
protected:
  TempDir dir;
  std::string db = dir.file("inv.sqlite");
  ObjectRef<GtkListStore> store = make_device_store();
  DeviceTable table = make_device_table(store.get());

  GtkTreeModel* model() const { return GTK_TREE_MODEL(store.get()); }
};

TEST_F(Filling, AppendsOneRowPerRecordInReaderOrder) {
  // Table b is created and filled first, yet a's records are expected first, so the order of
  // creation must not show. The repeated a1 checks that equal records are not merged.
  exec_sql(db, create_device_table("b") + create_device_table("a") + insert_device("b", "b1") +
                   insert_device("a", "a1") + insert_device("a", "a1") + insert_device("b", "b2"));
  insert_data(store.get(), db, table.widths.get());
  EXPECT_THAT(rows_of(model()),
              ElementsAre(device_row("a1"), device_row("a1"), device_row("b1"), device_row("b2")));
  // Four rows and four more make eight: insert_data() never clears the store, which is left to the
  // refresh handler.
  insert_data(store.get(), db, table.widths.get()); // appends to what is there
  EXPECT_EQ(rows_of(model()).size(), 8u);
}

TEST_F(Filling, FieldWithNulShowsUpToIt) {
  // The first value is given as bytes because it has a NUL inside. The row must still load, with
  // that field cut at the NUL and the later fields in their own columns; the empty second field
  // must stay an empty text.
  exec_sql(db, create_device_table("t") +
                   "INSERT INTO t VALUES (CAST(X'4C6170006D6F7265' AS TEXT), '', 'c', 'd', 'e', "
                   "'f', 'g', 'h', 'i', 'j', 'k', 'Ä');");
  insert_data(store.get(), db, table.widths.get());
  const auto rows = rows_of(model());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Lap");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][11], "Ä");
}

TEST_F(Filling, RefreshReplacesRowsAndKeepsTheChosenSort) {
  // The order m, z, a is neither ascending nor descending, so rows in record order cannot be
  // mistaken for sorted ones.
  exec_sql(db, create_device_table("t") + insert_device("t", "m") + insert_device("t", "z") +
                   insert_device("t", "a"));
  insert_data(store.get(), db, table.widths.get());
  auto button = ObjectRef<GtkWidget>::sink(gtk_button_new());
  // The handler gets a share in the store, and the test keeps its own reference to look at the
  // rows.
  connect_refresh_handler(GTK_BUTTON(button.get()), ObjectRef<GtkListStore>::share(store.get()), db,
                          table);

  // The store already holds these three rows, so three after the click, not six, show that they
  // were replaced. The second click must give the same rows again.
  gtk_button_clicked(GTK_BUTTON(button.get()));
  const auto once = rows_of(model());
  EXPECT_THAT(once, ElementsAre(device_row("m"), device_row("z"), device_row("a")));
  gtk_button_clicked(GTK_BUTTON(button.get()));
  EXPECT_EQ(rows_of(model()), once);

  // A header click on "hostName" sorts by store column 9; a refresh must keep it.
  gtk_tree_view_column_clicked(table.columns[9].get());
  // In the table k follows a as the last record, but by host name it belongs between a and m. Its
  // place in the result shows that the refreshed rows are really sorted, and that the sort setting
  // has not just been remembered.
  exec_sql(db, insert_device("t", "k"));
  gtk_button_clicked(GTK_BUTTON(button.get()));
  // Both start at values other than those expected, so the checks cannot pass on variables left
  // untouched.
  gint sort_column = -1;
  GtkSortType order = GTK_SORT_DESCENDING;
  ASSERT_TRUE(
      gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(store.get()), &sort_column, &order));
  EXPECT_EQ(sort_column, 9);
  EXPECT_EQ(order, GTK_SORT_ASCENDING);
  EXPECT_THAT(rows_of(model()),
              ElementsAre(device_row("a"), device_row("k"), device_row("m"), device_row("z")));
}

} // namespace
} // namespace varnel
