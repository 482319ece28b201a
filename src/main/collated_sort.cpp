#include "collated_sort.hpp"

#include "inventory.hpp"
#include "object_ref.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace varnel {
namespace {

// Each row's place in the collation order of one column, found by the row's iterator. Rows
// of equal keys share a place, so that the store's sort keeps their order.
class RowRanks {
public:
  // Room for `rows` rows; forgets any before.
  void reserve(std::size_t rows) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(rows, 1) * 2), Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
  }
  void add(gpointer row, std::uint32_t rank) {
    std::size_t at = home(row);
    while (slots_[at].row != nullptr) {
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = {row, rank};
  }
  void clear() { std::vector<Slot>().swap(slots_); }
  const std::uint32_t* find(gpointer row) const {
    if (slots_.empty()) {
      return nullptr;
    }
    for (std::size_t at = home(row);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].row == row) {
        return &slots_[at].rank;
      }
      if (slots_[at].row == nullptr) {
        return nullptr;
      }
    }
  }

private:
  struct Slot {
    gpointer row = nullptr;
    std::uint32_t rank = 0;
  };
  std::size_t home(gpointer row) const {
    // Fibonacci hashing spreads the allocator's aligned addresses over the table.
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(row) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::vector<Slot> slots_;
  int shift_ = 64;
};

struct SortState;

struct ColumnCompare {
  SortState* state;
  gint column;
};

// The ranks of the sort column's rows, made when a sort of the whole store begins, or rows
// are appended to a sorted one, and dropped when that ends: a row's iterator may be reused by
// a new row once it is gone.
struct SortState {
  std::array<ColumnCompare, kDeviceFieldCount> compares;
  RowRanks ranks;
  gint ranked_column = -1;
  // The rank of the row being appended, which the store compares before it is known by its
  // iterator.
  std::optional<std::uint32_t> appending;

  void drop() {
    ranks.clear();
    ranked_column = -1;
    appending.reset();
  }
};

SortState* state_of(GtkListStore* store);

// GTK's own compare for a text column, for rows that have no rank: one inserted while sorted.
gint collate_texts(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gint column) {
  gchar* text_a = nullptr;
  gchar* text_b = nullptr;
  gtk_tree_model_get(model, a, column, &text_a, -1);
  gtk_tree_model_get(model, b, column, &text_b, -1);
  const gint order =
      g_utf8_collate(text_a != nullptr ? text_a : "", text_b != nullptr ? text_b : "");
  g_free(text_a);
  g_free(text_b);
  return order;
}

gint compare_rows(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer data) {
  const auto* compare = static_cast<const ColumnCompare*>(data);
  const SortState* state = compare->state;
  if (state->ranked_column == compare->column) {
    const std::uint32_t* rank_a = state->ranks.find(a->user_data);
    const std::uint32_t* rank_b = state->ranks.find(b->user_data);
    if (state->appending) {
      rank_a = rank_a != nullptr ? rank_a : &*state->appending;
      rank_b = rank_b != nullptr ? rank_b : &*state->appending;
    }
    if (rank_a != nullptr && rank_b != nullptr) {
      return *rank_a < *rank_b ? -1 : *rank_a > *rank_b ? 1 : 0;
    }
  }
  return collate_texts(model, a, b, compare->column);
}

// Rows in collation order: each text's key made once, then the keys sorted.
struct Ranking {
  // Row numbers as the store shows them: by key, descending if asked, equal keys in the
  // order of their row numbers.
  std::vector<std::uint32_t> order;
  // Each row's rank, by row number: rising with its key, the same for equal keys.
  std::vector<std::uint32_t> rank;
};

// `text_of` is asked for each row once, in row order; its text need last only until the next.
Ranking rank_texts(std::size_t count, const std::function<const char*(std::size_t)>& text_of,
                   GtkSortType direction) {
  // The keys, several times their texts' size, in blocks that are never copied to grow.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t block_used = kBlock;
  std::vector<const char*> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* text = text_of(i);
    GCharPtr key(g_utf8_collate_key(text != nullptr ? text : "", -1));
    const std::size_t size = std::strlen(key.get()) + 1;
    if (size > kBlock - block_used) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(std::max(size, kBlock)));
      block_used = 0;
    }
    char* copy = blocks.back().get() + block_used;
    std::memcpy(copy, key.get(), size);
    // A key longer than a block has one of its own, then full.
    block_used = size > kBlock ? kBlock : block_used + size;
    keys[i] = copy;
  }
  auto compare = [&](std::uint32_t x, std::uint32_t y) { return std::strcmp(keys[x], keys[y]); };
  Ranking ranking{std::vector<std::uint32_t>(count), std::vector<std::uint32_t>(count)};
  std::iota(ranking.order.begin(), ranking.order.end(), 0u);
  std::stable_sort(ranking.order.begin(), ranking.order.end(),
                   [&](std::uint32_t x, std::uint32_t y) {
                     return direction == GTK_SORT_ASCENDING ? compare(x, y) < 0 : compare(x, y) > 0;
                   });
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = ranking.order[i];
    const std::uint32_t before = i > 0 ? ranking.order[i - 1] : row;
    const auto place =
        static_cast<std::uint32_t>(direction == GTK_SORT_ASCENDING ? i : count - 1 - i);
    ranking.rank[row] = i > 0 && compare(row, before) == 0 ? ranking.rank[before] : place;
  }
  return ranking;
}

// Every row's rank in `column`, for a sort of the whole store.
void rank_rows(GtkTreeModel* model, gint column, RowRanks& ranks) {
  std::vector<gpointer> rows;
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    rows.push_back(iter.user_data);
  }
  // Each text is held only while its key is made; the rows come in order, once each.
  GCharPtr text;
  gtk_tree_model_get_iter_first(model, &iter);
  Ranking ranking = rank_texts(
      rows.size(),
      [&](std::size_t row) {
        if (row > 0) {
          gtk_tree_model_iter_next(model, &iter);
        }
        gchar* got = nullptr;
        gtk_tree_model_get(model, &iter, column, &got, -1);
        text.reset(got);
        return static_cast<const char*>(text.get());
      },
      GTK_SORT_ASCENDING);
  ranks.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ranks.add(rows[i], ranking.rank[i]);
  }
}

// Runs as the store announces a new sort column, before it sorts.
void on_sort_column_changed(GtkTreeSortable* sortable, gpointer data) {
  auto* state = static_cast<SortState*>(data);
  state->drop();
  gint column = -1;
  GtkSortType order = GTK_SORT_ASCENDING;
  GtkTreeModel* model = GTK_TREE_MODEL(sortable);
  // A store of fewer than two rows is not sorted, and its end would not drop the ranks.
  if (!gtk_tree_sortable_get_sort_column_id(sortable, &column, &order) || column < 0 ||
      gtk_tree_model_iter_n_children(model, nullptr) < 2) {
    return;
  }
  rank_rows(model, column, state->ranks);
  state->ranked_column = column;
}

void on_rows_reordered(GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer, gpointer data) {
  static_cast<SortState*>(data)->drop();
}

void release_state(gpointer data, GClosure*) {
  delete static_cast<SortState*>(data);
}

const char* const kStateKey = "varnel-sort-state";

SortState* state_of(GtkListStore* store) {
  return static_cast<SortState*>(g_object_get_data(G_OBJECT(store), kStateKey));
}

} // namespace

void append_rows(GtkListStore* store, std::size_t count,
                 const std::function<const char*(std::size_t row, gint column)>& text_of,
                 const std::function<gpointer(std::size_t row)>& append) {
  gint column = -1;
  GtkSortType direction = GTK_SORT_ASCENDING;
  SortState* state = state_of(store);
  if (state == nullptr || count < 2 ||
      !gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(store), &column, &direction) ||
      column < 0) {
    for (std::size_t row = 0; row < count; ++row) {
      append(row);
    }
    return;
  }
  Ranking ranking = rank_texts(
      count, [&](std::size_t row) { return text_of(row, column); }, direction);
  state->drop();
  state->ranks.reserve(count);
  state->ranked_column = column;
  // In the order shown, each row finds its place after the last one, along the one path of
  // the store's tree that stays in the cache.
  for (const std::uint32_t row : ranking.order) {
    state->appending = ranking.rank[row];
    state->ranks.add(append(row), ranking.rank[row]);
  }
  state->drop();
}

void sort_by_collation_keys(GtkListStore* store) {
  auto* state = new SortState;
  for (gint i = 0; i < static_cast<gint>(kDeviceFieldCount); ++i) {
    auto& compare = state->compares[static_cast<std::size_t>(i)];
    compare = {state, i};
    gtk_tree_sortable_set_sort_func(GTK_TREE_SORTABLE(store), i, compare_rows, &compare, nullptr);
  }
  // The state lives as long as the store's handlers: until the store goes.
  g_signal_connect_data(store, "sort-column-changed", G_CALLBACK(on_sort_column_changed), state,
                        release_state, GConnectFlags{});
  g_object_set_data(G_OBJECT(store), kStateKey, state);
  g_signal_connect(store, "rows-reordered", G_CALLBACK(on_rows_reordered), state);
}

} // namespace varnel
