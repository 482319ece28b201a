// The rows of a tree model as texts, for the widget tests to compare.
#pragma once

#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace varnel::fixture {

using Row = std::vector<std::string>;

// Every row's texts, in the model's order; a NULL shows as "<null>".
inline std::vector<Row> rows_of(GtkTreeModel* model) {
  std::vector<Row> rows;
  GtkTreeIter iter;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
       ok = gtk_tree_model_iter_next(model, &iter)) {
    Row row;
    for (gint column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
      gchar* text = nullptr;
      gtk_tree_model_get(model, &iter, column, &text, -1);
      row.emplace_back(text ? text : "<null>");
      g_free(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace varnel::fixture
