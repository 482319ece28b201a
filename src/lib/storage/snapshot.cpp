#include "storage/snapshot.hpp"

#include "base/stop_words.hpp"
#include "storage/companions.hpp"
#include "storage/fresh_look.hpp"
#include "storage/kept_handles.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace varnel::detail {
namespace {

const Task kReading{Doing::reading, {}};

// Rule 6, for a file looked at just now.
SnapshotKind choose(const InventoryFile& file, Extent extent,
                    std::chrono::steady_clock::time_point began,
                    std::chrono::steady_clock::time_point deadline) {
  if (file.given_as_uri) {
    return SnapshotKind::locked;
  }
  if (file.locks_trusted) {
    if (!file.wal_mode) {
      return SnapshotKind::locked;
    }
    if (!file.wal_present) {
      return SnapshotKind::without_wal;
    }
    return wal_holds_commits(file, began, deadline) ? SnapshotKind::locked : SnapshotKind::copy;
  }
  return extent == Extent::schema ? SnapshotKind::unlocked : SnapshotKind::copy;
}

} // namespace

namespace {

bool wait_for(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() + wait >= deadline) {
    return false;
  }
  std::this_thread::sleep_for(wait);
  return true;
}

} // namespace

bool LookAgain::wait(std::chrono::steady_clock::time_point deadline,
                     std::chrono::milliseconds at_least) {
  const auto wait = std::max(next_, at_least);
  if (++looked_again_ >= kQuickLooksAgain) {
    next_ = std::min(next_ * 2, kLongestLookAgain);
  }
  return wait_for(wait, deadline);
}

bool wait_to_open_again(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  return wait_for(std::max(kLookAgainAfter, until_kept_handle_goes(path)), deadline);
}

Snapshot::Snapshot(const std::string& path, Extent extent,
                   std::chrono::steady_clock::time_point began,
                   std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest)
    : began_(began), deadline_(deadline), largest_(largest) {
  // What sent the load to look again, if anything: time that runs out after it is a writer's.
  std::optional<CopyOutcome> looked_again;
  LookAgain look_again;
  const auto writer_until_deadline = [&] {
    return stop(FailureKind::deadline, {Doing::opening, {}}, path,
                looked_again == CopyOutcome::writer_appeared
                    ? words::writer_journal_until_deadline()
                    : words::still_changing_at_deadline());
  };
  for (;;) {
    // The last look's descriptor closed first: a CIFS mount hands a file open on it to the next
    // open of its path, even where another file took the path's place on the server.
    file_.reset();
    file_ = inspect_inventory_file(path);
    const InventoryFile& file = *file_;
    kind_ = choose(file, extent, began, deadline);
    compare_content_ = kind_ != SnapshotKind::copy && !file.given_as_uri;
    baseline_ = file.checked;
    baseline_header_ = file.header;
    CopyOutcome outcome = CopyOutcome::proven;
    pages_.reset();
    if (kind_ == SnapshotKind::unlocked) {
      // The look read the header from the storage itself, before anything else of the file, and
      // looked beside it after that.
      if (rollback_writer_present(file, journal_, &file.companions)) {
        outcome = CopyOutcome::writer_appeared;
      } else {
        pages_.emplace(wal_as_found(file, began, deadline, largest, &file.companions),
                       static_cast<std::uint64_t>(file.checked.st_size));
      }
    } else if (kind_ == SnapshotKind::copy) {
      try {
        outcome = read_proven_copy(file, began, deadline, largest, journal_, copy_);
      } catch (const InventoryError& error) {
        if (error.kind() == FailureKind::deadline && looked_again) {
          throw writer_until_deadline();
        }
        throw;
      }
    }
    if (outcome == CopyOutcome::proven) {
      return;
    }
    looked_again = outcome;
    if (!look_again.wait(deadline, journal_.settling_left())) {
      throw writer_until_deadline();
    }
  }
}

void Snapshot::begin(bool wal_mode) {
  const InventoryFile& file = *file_;
  if (file.given_as_uri || (kind_ != SnapshotKind::locked && kind_ != SnapshotKind::without_wal)) {
    return; // proven by what was seen before the first read
  }
  // A WAL writer that came before the shared lock may have committed into its -wal by now.
  if (kind_ == SnapshotKind::without_wal && wal_beside(file)) {
    throw stop(FailureKind::changed, kReading, file.path, words::changed_while_read());
  }
  // In WAL mode other connections may copy committed pages into the file while it is read,
  // which leaves the snapshot as it was.
  compare_content_ = !wal_mode && fstat(file.fd.get(), &baseline_) == 0;
  // The file's times tick coarsely: a rewrite within one tick shows in its header.
  baseline_header_ = header_now(file, kReading);
  // No SQLite writer leaves a file shorter than its header says while a reader holds its lock;
  // a copy still being made, or one cut short, is that, and SQLite would call it damaged. (In
  // WAL mode a checkpoint may be writing the file, and the -wal holds the rest.)
  const auto short_by = shortfall(baseline_header_, static_cast<std::uint64_t>(baseline_.st_size));
  if (compare_content_ && short_by) {
    throw incomplete(file.path, kReading, *short_by);
  }
}

void Snapshot::confirm_unchanged() const {
  const InventoryFile& file = *file_;
  if (file.given_as_uri) {
    return;
  }
  struct stat now {};
  struct stat held {};
  const struct stat& before = baseline_;
  const auto unlocked_unchanged = [&] { // rules 2 and 3
    if (read_twice(baseline_header_, pages_->commits()) &&
        !pages_->same_when_read_again(file, kReading)) {
      return false;
    }
    // One look after the readings, before the header is read again.
    const auto after = companions_listed(file);
    const Companions* seen = after ? &*after : nullptr;
    return !rollback_writer_present(file, journal_, seen) &&
           header_again(file, kReading) == baseline_header_ &&
           size_now(file, kReading) == static_cast<std::uint64_t>(before.st_size) &&
           wal_as_found(file, began_, deadline_, largest_, seen).committed() ==
               pages_->committed_wal();
  };
  const auto locked_unchanged = [&] { // rule 1
    return fstat(file.fd.get(), &held) == 0 && held.st_size == before.st_size &&
           held.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           held.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           held.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           held.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
           header_now(file, kReading) == baseline_header_;
  };
  const auto walless_unchanged = [&] { return !wal_beside(file) && locked_unchanged(); }; // rule 5
  const bool same_content =
      !compare_content_ || (kind_ == SnapshotKind::unlocked      ? unlocked_unchanged()
                            : kind_ == SnapshotKind::without_wal ? walless_unchanged()
                                                                 : locked_unchanged());
  // After the looks at the content, which on CIFS list the folder: the name as the server has it.
  const bool same_name = stat(file.real_path.c_str(), &now) == 0 &&
                         now.st_dev == file.checked.st_dev && now.st_ino == file.checked.st_ino;
  if (!same_name || !same_content) {
    // A share whose connection is gone may already show the folder it was mounted on, where the
    // path leads nowhere: that is no change of the file.
    confirm_share_answers(file, kReading);
    throw stop(FailureKind::changed, kReading, file.path, words::changed_while_read());
  }
}

} // namespace varnel::detail
