// The device table against GTK's own behaviour: its header sort against GTK's compare, its
// column widths against GTK's measure of every row.
#include "device_table.hpp"
#include "insert_data.hpp"
#include "interface_document.hpp"
#include "inventory_fixture.hpp"
#include "signal_handlers.hpp"
#include "store_rows.hpp"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <random>
#include <string>
#include <vector>

namespace varnel {
namespace {

using fixture::create_device_table;
using fixture::exec_sql;
using fixture::TempDir;

using fixture::Row;
using fixture::rows_of;

std::string quoted(const std::string& text) {
  std::string sql = "'";
  for (char c : text) {
    sql += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return sql + "'";
}

// An inventory of `rows`, in one table, in this order.
void write_inventory(const std::string& path, const std::vector<Row>& rows) {
  std::string sql = "BEGIN; DROP TABLE IF EXISTS t;" + create_device_table("t");
  for (const Row& row : rows) {
    sql += "INSERT INTO t VALUES (";
    for (std::size_t i = 0; i < row.size(); ++i) {
      sql += (i ? ", " : "") + quoted(row[i]);
    }
    sql += ");";
  }
  exec_sql(path, sql + "COMMIT;");
}

// The user's collation as a German desktop has it, made into a folder of the test's own;
// where no locale can be made, the suite's own.
class GermanCollation {
public:
  GermanCollation() {
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir_.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
    before_ = std::setlocale(LC_COLLATE, nullptr);
    if (std::system(command.c_str()) == 0) {
      setenv("LOCPATH", dir_.file("").c_str(), 1);
      german_ = std::setlocale(LC_COLLATE, "de_DE.UTF-8") != nullptr;
    }
  }
  ~GermanCollation() {
    std::setlocale(LC_COLLATE, before_.c_str());
    unsetenv("LOCPATH");
  }
  bool german() const { return german_; }

private:
  TempDir dir_;
  std::string before_;
  bool german_ = false;
};

// Texts whose order the locale decides: case, accents composed and not, ß, digits,
// punctuation, spaces, empty texts, and many equal ones, whose rows must keep their order.
std::vector<Row> collation_rows(std::size_t count) {
  const std::vector<std::string> texts = {
      "",        "a",       "A",     "ä",     "Ä",           "a\xCC\x88", "b",    "B",     "Straße",
      "Strasse", "strasse", "z",     "Z",     "10",          "9",         "09",   "-a",    "a-",
      "a b",     "ab",      "Åb",    "é",     "e\xCC\x81",   "E",         "Ölen", "Oelen", "ölen",
      "x86_64",  "X86-64",  "Ärger", "Arger", "Zeile\nzwei", "  ",        "ø",    "o",     "œ"};
  std::mt19937 random(44);
  std::vector<Row> rows;
  for (std::size_t r = 0; r < count; ++r) {
    Row row;
    for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
      row.push_back(texts[random() % texts.size()]);
    }
    // Row numbers in the identifier show the order of equal keys.
    row[0] += "#" + std::to_string(r);
    rows.push_back(std::move(row));
  }
  return rows;
}

// GTK's own: a plain store with the default compare, sorted by `column` in `order`.
std::vector<Row> sorted_by_gtk(const std::vector<Row>& rows, gint column, GtkSortType order,
                               bool sort_first) {
  std::array<GType, kDeviceFieldCount> types;
  types.fill(G_TYPE_STRING);
  auto store = ObjectRef<GtkListStore>::adopt(gtk_list_store_newv(12, types.data()));
  if (sort_first) {
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), column, order);
  }
  for (const Row& row : rows) {
    GtkTreeIter iter;
    gtk_list_store_insert(store.get(), &iter, -1);
    for (gint i = 0; i < 12; ++i) {
      gtk_list_store_set(store.get(), &iter, i, row[static_cast<std::size_t>(i)].c_str(), -1);
    }
  }
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), column, order);
  return rows_of(GTK_TREE_MODEL(store.get()));
}

// A header click, a second one, and a refresh under each sort order the same rows as GTK's
// own compare, ties included, in the user's collation.
TEST(DeviceTableSort, OrdersAsGtksOwnCompareWithEqualKeysInTheirOrder) {
  GermanCollation collation;
  std::cout << "collation: " << (collation.german() ? "de_DE.UTF-8" : "the suite's") << "\n";
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  const std::vector<Row> rows = collation_rows(3000);
  write_inventory(db, rows);

  auto store = make_device_store();
  DeviceTable table = make_device_table(store.get());
  insert_data(store.get(), db, table.widths.get());
  auto button = ObjectRef<GtkWidget>::sink(gtk_button_new());
  connect_refresh_handler(GTK_BUTTON(button.get()), ObjectRef<GtkListStore>::share(store.get()), db,
                          table);
  // The refreshed file has its rows the other way round, so that a stale rank would show.
  std::vector<Row> reversed(rows.rbegin(), rows.rend());

  for (gint column : {1, 11}) {
    for (GtkSortType order : {GTK_SORT_ASCENDING, GTK_SORT_DESCENDING}) {
      SCOPED_TRACE("column " + std::to_string(column) + ", order " + std::to_string(order));
      write_inventory(db, rows);
      gtk_button_clicked(GTK_BUTTON(button.get()));
      gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), 0, GTK_SORT_ASCENDING);
      // Clicked once: ascending; twice: descending, as the header does it.
      gtk_tree_view_column_clicked(table.columns[static_cast<std::size_t>(column)].get());
      if (order == GTK_SORT_DESCENDING) {
        gtk_tree_view_column_clicked(table.columns[static_cast<std::size_t>(column)].get());
      }
      // The rows were in kbwID order when the header was clicked.
      const auto by_gtk =
          sorted_by_gtk(sorted_by_gtk(rows, 0, GTK_SORT_ASCENDING, false), column, order, false);
      ASSERT_EQ(rows_of(GTK_TREE_MODEL(store.get())), by_gtk);
      EXPECT_TRUE(gtk_tree_view_column_get_sort_indicator(
          table.columns[static_cast<std::size_t>(column)].get()));

      write_inventory(db, reversed);
      gtk_button_clicked(GTK_BUTTON(button.get()));
      // Today's refresh: each row placed at once as it comes, by GTK's compare.
      ASSERT_EQ(rows_of(GTK_TREE_MODEL(store.get())), sorted_by_gtk(reversed, column, order, true));
      gint sort_column = -1;
      GtkSortType sort_order = GTK_SORT_ASCENDING;
      gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(store.get()), &sort_column,
                                           &sort_order);
      EXPECT_EQ(sort_column, column);
      EXPECT_EQ(sort_order, order);
      // The header shows it still, though the table let go of the store while it refilled.
      GtkTreeViewColumn* header = table.columns[static_cast<std::size_t>(column)].get();
      EXPECT_TRUE(gtk_tree_view_column_get_sort_indicator(header));
      EXPECT_EQ(gtk_tree_view_column_get_sort_order(header), order);
      EXPECT_EQ(gtk_tree_view_get_model(table.view.get()), GTK_TREE_MODEL(store.get()));
    }
  }
}

// A row inserted into a sorted store from elsewhere, with no rank, still finds GTK's place.
TEST(DeviceTableSort, ARowInsertedWhileSortedFindsItsPlace) {
  auto store = make_device_store();
  for (const char* text : {"m", "c", "x"}) {
    gtk_list_store_insert_with_values(store.get(), nullptr, -1, 1, text, -1);
  }
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store.get()), 1, GTK_SORT_ASCENDING);
  gtk_list_store_insert_with_values(store.get(), nullptr, -1, 1, "f", -1);
  std::vector<std::string> shown;
  for (const Row& row : rows_of(GTK_TREE_MODEL(store.get()))) {
    shown.push_back(row[1]);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"c", "f", "m", "x"}));
}

// A table in Varnel's own window, where the interface document styles its headers, narrower
// than the columns so that none is given room beyond what it asks.
struct InterfaceWindow {
  ObjectRef<GtkBuilder> builder = build_interface();
  ObjectRef<GtkWindow> window = fetch<GtkWindow>(builder.get(), "mainWindow");

  explicit InterfaceWindow(GtkWidget* table) {
    auto layout = fetch<GtkScrolledWindow>(builder.get(), "pageDevicesLayout");
    gtk_container_add(GTK_CONTAINER(layout.get()), table);
    gtk_window_set_default_size(window.get(), 300, 200);
  }
  ~InterfaceWindow() { gtk_widget_destroy(GTK_WIDGET(window.get())); }
  InterfaceWindow(const InterfaceWindow&) = delete;
  InterfaceWindow& operator=(const InterfaceWindow&) = delete;

  // Shows the window and runs the main loop until `done`, or for long.
  void show_until(const std::function<bool()>& done) {
    gtk_widget_show_all(GTK_WIDGET(window.get()));
    for (int i = 0; i < 100000 && !done(); ++i) {
      gtk_main_iteration_do(FALSE);
    }
  }
};

// GTK's own widths: the same columns sized by measuring every row, as before.
std::vector<gint> widths_gtk_measures(GtkListStore* store) {
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  for (gint i = 0; i < 12; ++i) {
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    gtk_tree_view_column_set_title(column,
                                   kDeviceFields[static_cast<std::size_t>(i)].column.data());
    gtk_tree_view_column_set_resizable(column, TRUE);
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(column), renderer, TRUE);
    gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(column), renderer, "text", i);
    gtk_tree_view_column_set_clickable(column, TRUE);
    gtk_tree_view_column_set_sort_column_id(column, i);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
  }
  InterfaceWindow shown(view);
  shown.show_until([&] { return gtk_widget_get_mapped(view) && !gtk_events_pending(); });
  std::vector<gint> widths;
  for (gint i = 0; i < 12; ++i) {
    widths.push_back(
        gtk_tree_view_column_get_width(gtk_tree_view_get_column(GTK_TREE_VIEW(view), i)));
  }
  return widths;
}

struct ShownTable {
  ObjectRef<GtkListStore> store = make_device_store();
  DeviceTable table = make_device_table(store.get());
  InterfaceWindow shown{GTK_WIDGET(table.view.get())};

  // The widths as the user sees them, once the table is shown and laid out.
  std::vector<gint> widths() {
    shown.show_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(table.view.get())) && !gtk_events_pending() &&
             std::all_of(table.columns.begin(), table.columns.end(), [](const auto& column) {
               return gtk_tree_view_column_get_width(column.get()) ==
                      gtk_tree_view_column_get_fixed_width(column.get());
             });
    });
    std::vector<gint> widths;
    for (const auto& column : table.columns) {
      widths.push_back(gtk_tree_view_column_get_width(column.get()));
    }
    return widths;
  }
};

Row device(const std::string& base, std::size_t n) {
  Row row;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    row.push_back(base + std::string(n + i, i % 2 ? 'W' : 'i'));
  }
  return row;
}

// Widths set once match GTK's measure of every row, whether a column's widest text is the
// longest one or not, and whether its header (sort arrow included) is wider than its texts;
// they follow a refresh, but for a width the user gave a column.
TEST(DeviceTableWidths, MatchGtksMeasureOfEveryRowAndFollowARefresh) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  ShownTable shown;
  // A short text of wide letters beats longer ones of narrow letters; "x" is narrower than
  // every header.
  std::vector<Row> rows = {device("", 1),
                           device("ab", 3),
                           device("", 9),
                           Row(12, "x"),
                           Row(12, "Grüße, ½ € — 台式机"),
                           Row(12, "iiiiiiiiiiiiii")};
  rows[3][2] = "MMMMMMM";
  write_inventory(db, rows);
  {
    // As Varnel's start-up fills it: before the window shows, the store away from the table.
    ModelAway away(shown.table.view.get());
    insert_data(shown.store.get(), db, shown.table.widths.get());
  }
  const auto widths = shown.widths();
  const auto measured = widths_gtk_measures(shown.store.get());
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(widths[i], measured[i], 2) << "column " << i;
  }

  auto button = ObjectRef<GtkWidget>::sink(gtk_button_new());
  connect_refresh_handler(GTK_BUTTON(button.get()),
                          ObjectRef<GtkListStore>::share(shown.store.get()), db, shown.table);
  // The user drags column 3 wider, as a drag at its header's edge sets it; it keeps that.
  gtk_tree_view_column_set_fixed_width(shown.table.columns[3].get(), widths[3] + 60);
  write_inventory(db, {Row(12, "x")});
  gtk_button_clicked(GTK_BUTTON(button.get()));
  auto narrower = shown.widths();
  EXPECT_EQ(narrower[3], widths[3] + 60);
  narrower[3] = 0;
  const auto measured_narrower = widths_gtk_measures(shown.store.get());
  for (std::size_t i = 0; i < 12; ++i) {
    if (i != 3) {
      EXPECT_LT(narrower[i], widths[i]) << "column " << i;
      EXPECT_NEAR(narrower[i], measured_narrower[i], 2) << "column " << i;
    }
  }
}

// After a refresh the table shows its first rows, as it did when it measured every row.
TEST(DeviceTableWidths, ARefreshShowsTheFirstRowsAgain) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  write_inventory(db, collation_rows(300));
  ShownTable shown;
  insert_data(shown.store.get(), db, shown.table.widths.get());
  auto button = ObjectRef<GtkWidget>::sink(gtk_button_new());
  connect_refresh_handler(GTK_BUTTON(button.get()),
                          ObjectRef<GtkListStore>::share(shown.store.get()), db, shown.table);
  shown.widths();
  GtkAdjustment* rows = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(shown.table.view.get()));
  gtk_adjustment_set_value(rows, 1000);
  shown.widths();
  ASSERT_EQ(gtk_adjustment_get_value(rows), 1000);
  gtk_button_clicked(GTK_BUTTON(button.get()));
  shown.widths();
  EXPECT_EQ(gtk_adjustment_get_value(rows), 0);
}

// A notice far too long is capped; one with a line break shows both lines on its row's one
// line, so that every row keeps one height and nothing of the text is lost.
TEST(DeviceTableWidths, LongNoticeIsCappedAndALineBreakStaysOnOneLine) {
  TempDir dir;
  const std::string db = dir.file("inv.sqlite");
  ShownTable shown;
  Row plain(12, "Akku");
  Row two_lines(12, "Akku");
  two_lines[11] = "Akku schwach\nDisplay neu";
  Row long_notice(12, "Akku");
  long_notice[11] = std::string(20000, 'n');
  write_inventory(db, {plain, two_lines});
  insert_data(shown.store.get(), db, shown.table.widths.get());
  const auto widths = shown.widths();
  EXPECT_TRUE(gtk_tree_view_get_fixed_height_mode(shown.table.view.get()));

  GtkTreeViewColumn* notice = shown.table.columns[11].get();
  GtkTreeModel* model = GTK_TREE_MODEL(shown.store.get());
  auto row_size = [&](gint index) {
    GtkTreeIter iter;
    gtk_tree_model_iter_nth_child(model, &iter, nullptr, index);
    gtk_tree_view_column_cell_set_cell_data(notice, model, &iter, FALSE, FALSE);
    gint width = 0;
    gint height = 0;
    gtk_tree_view_column_cell_get_size(notice, nullptr, nullptr, nullptr, &width, &height);
    return std::pair{width, height};
  };
  EXPECT_EQ(row_size(1).second, row_size(0).second);
  // Both lines are on the one line: wider than either line alone.
  PangoLayout* layout =
      gtk_widget_create_pango_layout(GTK_WIDGET(shown.table.view.get()), "Akku schwachDisplay neu");
  gint joined = 0;
  pango_layout_get_pixel_size(layout, &joined, nullptr);
  g_object_unref(layout);
  EXPECT_GE(widths[11], joined);

  write_inventory(db, {plain, long_notice});
  gtk_list_store_clear(shown.store.get());
  insert_data(shown.store.get(), db, shown.table.widths.get());
  EXPECT_EQ(shown.widths()[11], ColumnWidths::kCap);
}

} // namespace
} // namespace varnel
