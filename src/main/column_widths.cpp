/*
 * Estimates text widths while rows go in, then measures only the likeliest widest with the real
 * renderer and sets the columns. A fill runs start(), then note() for each text, then apply(),
 * which ends in fit(); the layout made by start() and dropped by apply() is what lets note() take
 * texts. Estimates are in Pango units, while renderer, header and column widths are in pixels. The
 * view is held weakly, so apply() and fit() return early once it is gone.
 */
#include "column_widths.hpp"

#include <algorithm>

namespace varnel {

namespace {

GtkTreeViewColumn* column_of(GtkTreeView* view, std::size_t column) {
  return gtk_tree_view_get_column(view, static_cast<gint>(column));
}

GtkCellRenderer* renderer_of(GtkTreeView* view, std::size_t column) {
  // The list is the caller's to free, but the renderers stay the column's; the column needs at
  // least one cell, since the first is taken.
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column_of(view, column)));
  auto* renderer = GTK_CELL_RENDERER(cells->data);
  g_list_free(cells);
  return renderer;
}

} // namespace

ColumnWidths::ColumnWidths(GtkTreeView* view) {
  g_weak_ref_init(&view_, view);
}

ColumnWidths::~ColumnWidths() {
  g_weak_ref_clear(&view_);
}

void ColumnWidths::start() {
  for (auto& kept : candidates_) {
    kept.clear();
  }
  auto view = ObjectRef<GtkWidget>::adopt(static_cast<GtkWidget*>(g_weak_ref_get(&view_)));
  if (!view) {
    return;
  }
  // The font may have changed since the last fill; advances are measured as the cells draw.
  layout_ = ObjectRef<PangoLayout>::adopt(gtk_widget_create_pango_layout(view.get(), nullptr));
  pango_layout_set_single_paragraph_mode(layout_.get(), TRUE);
  other_advances_.clear();
  for (gunichar c = 0; c < ascii_advances_.size(); ++c) {
    ascii_advances_[c] = advance_of(c);
  }
}

int ColumnWidths::advance_of(gunichar character) {
  char utf8[8];
  const int length = g_unichar_to_utf8(character, utf8);
  pango_layout_set_text(layout_.get(), utf8, length);
  PangoRectangle logical;
  pango_layout_get_extents(layout_.get(), nullptr, &logical);
  return logical.width;
}

int ColumnWidths::estimate(const char* text) {
  int sum = 0;
  for (const char* p = text; *p != '\0';) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      sum += ascii_advances_[byte];
      ++p;
      continue;
    }
    // The store holds valid UTF-8 only.
    const gunichar character = g_utf8_get_char(p);
    // A character is measured at its first use and looked up from then on, until start() empties
    // the cache.
    auto [found, added] = other_advances_.try_emplace(character, 0);
    if (added) {
      found->second = advance_of(character);
    }
    sum += found->second;
    p = g_utf8_next_char(p);
  }
  return sum;
}

void ColumnWidths::note(std::size_t column, const char* text) {
  if (!layout_) {
    return;
  }
  auto& kept = candidates_[column];
  const int width = estimate(text);
  // Kept texts stand in ascending order of estimate, so the front is the one to beat: with eight
  // kept and a front of 5000, a text of 5000 is turned away and one of 5001 pushes the front out.
  if (kept.size() == kCandidates && width <= kept.front().estimate) {
    return;
  }
  // A repeated text would take up places that differing texts need.
  if (std::any_of(kept.begin(), kept.end(), [&](const Candidate& c) { return c.text == text; })) {
    return;
  }
  const auto at = std::upper_bound(kept.begin(), kept.end(), width,
                                   [](int w, const Candidate& c) { return w < c.estimate; });
  kept.insert(at, Candidate{width, text});
  if (kept.size() > kCandidates) {
    kept.erase(kept.begin());
  }
}

int ColumnWidths::measure(GtkTreeView* view, std::size_t column, const std::string& text) {
  GtkCellRenderer* renderer = renderer_of(view, column);
  g_object_set(renderer, "text", text.c_str(), nullptr);
  gint natural = 0;
  gtk_cell_renderer_get_preferred_width(renderer, GTK_WIDGET(view), nullptr, &natural);
  g_object_set(renderer, "text", nullptr, nullptr);
  return natural;
}

void ColumnWidths::apply() {
  auto view = ObjectRef<GtkTreeView>::adopt(static_cast<GtkTreeView*>(g_weak_ref_get(&view_)));
  if (!view) {
    return;
  }
  // What the table adds to each cell's own width, as it does when it measures rows itself.
  gint separator = 0;
  gtk_widget_style_get(GTK_WIDGET(view.get()), "horizontal-separator", &separator, nullptr);
  for (std::size_t i = 0; i < kColumns; ++i) {
    int widest = 0;
    // An estimate of 1300000 is 1269 pixels at Pango's 1024 units each, more than twice the cap,
    // so 600 is taken unmeasured.
    for (const Candidate& candidate : candidates_[i]) {
      // Far past the cap, the exact width does not matter, and shaping a long text costs.
      widest = candidate.estimate / PANGO_SCALE > 2 * kCap
                   ? kCap
                   : std::max(widest,
                              std::min(measure(view.get(), i, candidate.text) + separator, kCap));
    }
    candidates_[i].clear();
    content_widths_[i] = widest;
  }
  layout_.reset();
  fit();
}

void ColumnWidths::fit() {
  auto view = ObjectRef<GtkTreeView>::adopt(static_cast<GtkTreeView*>(g_weak_ref_get(&view_)));
  if (!view) {
    return;
  }
  for (std::size_t i = 0; i < kColumns; ++i) {
    GtkTreeViewColumn* column = column_of(view.get(), i);
    // A width other than the one set here last is the user's, dragged at the header: it stays.
    if (set_widths_[i] >= 0 && gtk_tree_view_column_get_fixed_width(column) != set_widths_[i]) {
      // set_widths_ keeps its old value here, so a column set to 120 and dragged to 200 is left
      // alone on later fills too.
      continue;
    }
    gint header = 0;
    gtk_widget_get_preferred_width(gtk_tree_view_column_get_button(column), &header, nullptr);
    // The cap bounds only the texts' width: a header of 650 still gets 650.
    set_widths_[i] = std::max(content_widths_[i], header);
    gtk_tree_view_column_set_fixed_width(column, set_widths_[i]);
  }
}

} // namespace varnel
