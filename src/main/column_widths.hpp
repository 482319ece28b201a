// The device table's column widths, set once per fill from the widest texts it shows.
#pragma once

#include "object_ref.hpp"

#include <array>
#include <cstddef>
#include <gtk/gtk.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnel {

// Rows of one height let the table skip measuring every row; the columns then need widths of
// the program's own. While rows go in, each text's width is estimated from its characters'
// advances, and only the few widest per column are kept; those are measured with the
// column's own renderer once the fill is done, so that each column gets the width GTK would
// reach by measuring every cell.
class ColumnWidths {
public:
  // A column's first width stays below this (logical pixels, about 80 characters): a long
  // notice would otherwise push every other column out of sight. The user may widen it.
  static constexpr int kCap = 600;

  // Holds `view` weakly: the refresh handler holds this, and lives with the window.
  explicit ColumnWidths(GtkTreeView* view);
  ~ColumnWidths();
  ColumnWidths(const ColumnWidths&) = delete;
  ColumnWidths& operator=(const ColumnWidths&) = delete;

  // Before a fill: forgets the last fill's texts and measures the font's characters afresh.
  void start();
  // Each field of each row as it goes in: kept if it may be among its column's widest.
  void note(std::size_t column, const char* text);
  // After a fill: each column as wide as its widest kept text, or its header.
  void apply();
  // Each column as wide as its widest text of the last fill, or its header as it is styled
  // now: a header takes its full width (its sort arrow's room) only once the table is shown.
  void fit();

private:
  static constexpr std::size_t kColumns = 12;
  // Estimates are sums of advances and miss kerning; the exact measure decides among these.
  static constexpr std::size_t kCandidates = 8;

  struct Candidate {
    int estimate;
    std::string text;
  };

  int estimate(const char* text);
  int advance_of(gunichar character);
  static int measure(GtkTreeView* view, std::size_t column, const std::string& text);

  GWeakRef view_;
  ObjectRef<PangoLayout> layout_;
  std::array<int, 128> ascii_advances_{};
  std::unordered_map<gunichar, int> other_advances_;
  std::array<std::vector<Candidate>, kColumns> candidates_;
  std::array<int, kColumns> content_widths_{};
  // What fit() set last, so that a width the user gave a column is told from it.
  std::array<int, kColumns> set_widths_ = [] {
    std::array<int, kColumns> none;
    none.fill(-1);
    return none;
  }();
};

} // namespace varnel
