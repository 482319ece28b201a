#pragma once

// Writers in another process that a test steps at a test point of the reader, to force the race
// it needs: a commit in the middle of a read, rather than one hoped for.

#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"

#include <set>
#include <sqlite3.h>
#include <string>

namespace varnel::stepped {

// A writer in another process that commits a new notice into every row, as `commit` does it:
// again and again until the object goes, or, stepped, once per step().
template <typename Commit>
fixture::Background writer(Commit commit,
                           fixture::Background::Mode mode = fixture::Background::Mode::free) {
  return fixture::Background(
      [commit, mode, n = 0]() mutable {
        do {
          ++n;
          commit("UPDATE a SET notice = 'n" + std::to_string(n) + "';");
        } while (mode == fixture::Background::Mode::free);
      },
      mode);
}

// Steps `writer` at a test point of the reader, at the first of every `every` times it is
// reached, for as long as the object lives; counts the steps the writer answered.
class StepAt {
public:
  StepAt(fixture::Background& writer, detail::TestPoint point, int every = 1)
      : writer_(writer), point_(point), every_(every) {
    detail::set_test_action(&StepAt::act, this);
  }
  ~StepAt() { detail::set_test_action(nullptr, nullptr); }
  StepAt(const StepAt&) = delete;
  StepAt& operator=(const StepAt&) = delete;
  int steps() const { return steps_; }

private:
  static void act(detail::TestPoint point, void* context) {
    auto* self = static_cast<StepAt*>(context);
    if (point == self->point_ && self->reached_++ % self->every_ == 0 && self->writer_.step()) {
      ++self->steps_;
    }
  }
  fixture::Background& writer_;
  detail::TestPoint point_;
  int every_;
  int reached_ = 0;
  int steps_ = 0;
};

// A commit before the proof of every other read without locks: each such read meets one, and
// the read again after it none.
class CommitBeforeProof : public StepAt {
public:
  explicit CommitBeforeProof(fixture::Background& writer)
      : StepAt(writer, detail::TestPoint::read_before_proof, 2) {}
  int commits() const { return steps(); }
};

// What repeated loads of an inventory of `rows` records, each with one notice per commit,
// showed.
struct Tally {
  int exact = 0;    // every row with one notice: a state that was committed
  int torn = 0;     // rows of two states shown as a success
  int stopped = 0;  // an honest stop
  std::string stop; // the last stop's line
};

// The same for `load`, which loads the inventory as a test chooses.
template <typename Load> Tally tally_loads(Load&& load, int loads, std::size_t rows) {
  Tally tally;
  for (int i = 0; i < loads; ++i) {
    try {
      const DeviceRecords records = load();
      std::set<std::string> notices;
      for (const DeviceRecord& record : records) {
        notices.insert(record.notice);
      }
      (records.size() == rows && notices.size() == 1 ? tally.exact : tally.torn) += 1;
    } catch (const InventoryError& e) {
      ++tally.stopped;
      tally.stop = e.what();
    }
  }
  return tally;
}

inline Tally load_repeatedly(const std::string& path, int loads, std::size_t rows) {
  return tally_loads([&] { return fixture::read_all(path); }, loads, rows);
}

inline void commit_and_close(const std::string& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

} // namespace varnel::stepped
