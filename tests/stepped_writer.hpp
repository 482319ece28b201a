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

// Steps `writer` at every other time a read without locks is done and not yet proven one state:
// each such read then meets one commit before its proof, and the next none.
class CommitBeforeProof {
public:
  explicit CommitBeforeProof(fixture::Background& writer) : writer_(writer) {
    detail::set_test_action(&CommitBeforeProof::act, this);
  }
  ~CommitBeforeProof() { detail::set_test_action(nullptr, nullptr); }
  CommitBeforeProof(const CommitBeforeProof&) = delete;
  CommitBeforeProof& operator=(const CommitBeforeProof&) = delete;
  int commits() const { return commits_; }

private:
  static void act(detail::TestPoint point, void* context) {
    auto* self = static_cast<CommitBeforeProof*>(context);
    if (point == detail::TestPoint::read_before_proof && self->reached_++ % 2 == 0 &&
        self->writer_.step()) {
      ++self->commits_;
    }
  }
  fixture::Background& writer_;
  int reached_ = 0;
  int commits_ = 0;
};

// What repeated loads of an inventory of `rows` records, each with one notice per commit,
// showed.
struct Tally {
  int exact = 0;    // every row with one notice: a state that was committed
  int torn = 0;     // rows of two states shown as a success
  int stopped = 0;  // an honest stop
  std::string stop; // the last stop's line
};

inline Tally load_repeatedly(const std::string& path, int loads, std::size_t rows) {
  Tally tally;
  for (int i = 0; i < loads; ++i) {
    try {
      const DeviceRecords records = fixture::read_all(path);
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

inline void commit_and_close(const std::string& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

} // namespace varnel::stepped
