// The device store's header sort by the user's collation, from keys made once per row.
#pragma once

#include <cstddef>
#include <functional>
#include <gtk/gtk.h>

namespace varnel {

// Gives each of the store's twelve columns a compare that orders exactly as GTK's own for a
// text column (g_utf8_collate, equal texts keeping their order), but which, for a sort of the
// whole store, makes every row's collation key once rather than collating two copied texts
// at each of the sort's comparisons.
void sort_by_collation_keys(GtkListStore* store);

// Appends `count` rows to such a store: `append(row)` puts row number `row` in and gives its
// iterator's user_data; `text_of(row, column)` is its text in a store column. While the store
// is sorted by a header, the rows go in in the order it shows them, each placed among the
// others by a rank made from one collation key per row, as a sort of the whole store does;
// otherwise in their own order.
void append_rows(GtkListStore* store, std::size_t count,
                 const std::function<const char*(std::size_t row, gint column)>& text_of,
                 const std::function<gpointer(std::size_t row)>& append);

} // namespace varnel
