#include "insert_data.hpp"

#include "device_table.hpp"
#include "inventory.hpp"

#include <array>
#include <numeric>

namespace varnel {

void insert_data(GtkListStore* store, const std::string& path) {
  DeviceRecords records = get_data(path, get_tables(path));

  std::array<gint, kDeviceFieldCount> columns;
  std::iota(columns.begin(), columns.end(), 0);
  std::array<GValue, kDeviceFieldCount> values{};
  for (GValue& value : values) {
    g_value_init(&value, G_TYPE_STRING);
  }

  // Each record goes once its row is in, so that its memory serves the store's next rows.
  for (; !records.empty(); records.pop_front()) {
    for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
      // The store makes its own copy, up to the first NUL; no copy of ours is needed.
      g_value_set_static_string(&values[i], records.text(0, i).data());
    }
    GtkTreeIter iter;
    gtk_list_store_insert_with_valuesv(store, &iter, -1, columns.data(), values.data(),
                                       static_cast<gint>(values.size()));
  }

  for (GValue& value : values) {
    g_value_unset(&value);
  }
}

} // namespace varnel
