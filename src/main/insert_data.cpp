#include "insert_data.hpp"

#include "collated_sort.hpp"
#include "device_table.hpp"
#include "inventory.hpp"

#include <array>
#include <numeric>

namespace varnel {

void insert_data(GtkListStore* store, const std::string& path, ColumnWidths* widths) {
  DeviceRecords records = get_data(path, get_tables(path));
  if (widths != nullptr) {
    widths->start();
  }

  std::array<gint, kDeviceFieldCount> columns;
  std::iota(columns.begin(), columns.end(), 0);
  std::array<GValue, kDeviceFieldCount> values{};
  for (GValue& value : values) {
    g_value_init(&value, G_TYPE_STRING);
  }

  append_rows(
      store, records.size(),
      [&](std::size_t record, gint column) {
        return records.text(record, static_cast<std::size_t>(column)).data();
      },
      [&](std::size_t record) {
        for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
          // The store makes its own copy, up to the first NUL; no copy of ours is needed.
          const char* text = records.text(record, i).data();
          g_value_set_static_string(&values[i], text);
          if (widths != nullptr) {
            widths->note(i, text);
          }
        }
        GtkTreeIter iter;
        gtk_list_store_insert_with_valuesv(store, &iter, -1, columns.data(), values.data(),
                                           static_cast<gint>(values.size()));
        // Each record goes once its row is in, so that its memory serves the next rows.
        records.release(record);
        return iter.user_data;
      });

  for (GValue& value : values) {
    g_value_unset(&value);
  }
  if (widths != nullptr) {
    widths->apply();
  }
}

} // namespace varnel
