#pragma once

// Why a load is one committed state of the inventory: how it chooses to read the file, what
// proves that reading, and when it looks again.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/companions.hpp"
#include "storage/inventory_file.hpp"
#include "storage/pages_in_place.hpp"
#include "storage/proven_copy.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

namespace varnel::detail {

// The rules, each stated here once; the code below and proven_copy.cpp name them by number.
//
// 1. Locks. SQLite's locks reach every writer of a file only on this machine's own disks, the
//    kinds of file system that locks_reach_writers() in inventory_file.cpp lists by the kernel's
//    magic numbers. On every other kind (a FUSE mount through GVFS or sshfs, the kernel's CIFS
//    and NFS clients, one not known) a lock may stay on the machine that takes it. Where they
//    reach, a read under SQLite's shared lock, or in WAL mode its read snapshot, is one
//    committed state.
//    A tool that writes without SQLite (cp, say) is not held back by a lock: the file's size,
//    times and header must be as they were when the snapshot began, once the read is done.
// 2. Rollback commits. A rollback commit writes the header's change counter first and keeps its
//    -journal, in use, until its last page is written. (On an SMB share, where a writer on another
//    machine may be deleting it, a -journal is opened only once it stayed the same for a while,
//    and counts as in use till then: JournalWatch, companions.hpp.) So a read without locks with no
//    -journal in use before or after it, the header the same before and after and the size
//    unchanged, saw no commit write into the file (the look before comes after the header is read,
//    the look after before it is read again): provided that every page it reads comes from
//    the storage after the header was read, never one the kernel kept from earlier. So the header
//    is read alone, after the kernel's cache of the file is dropped, and the file is read without
//    read-ahead (by SQLite too): a fetch read ahead and still in flight would fill the cache
//    later with what the storage held before.
// 3. WAL checkpoints. A WAL writer's commits wait in its -wal until a checkpoint copies them
//    into the file, with no -journal and perhaps without touching the header. So what a read
//    without locks takes of a WAL-mode file, or of one whose -wal holds commits, is read twice,
//    and kept when both readings are the same byte for byte and the -wal's commits the same
//    before and after.
// 4. What a -wal adds. A -wal holds commits when SQLite's recovery would find a valid commit
//    frame in it (wal_frames.hpp); an empty -wal, or one of uncommitted frames only, adds
//    nothing to the file. A -wal that cannot be looked at counts as there, and is then read or
//    refused with its cause. A read without locks puts the -wal's commits on top of the file.
// 5. WAL mode without a -wal. Where locks reach, a WAL-mode file with no -wal holds every commit
//    itself. It is read in place as the rollback file it then is, under SQLite's shared lock,
//    which keeps a -wal that comes from being removed: with no -wal once the snapshot began and
//    none when the read is done, no writer wrote into the file meanwhile.
// 6. The choice. A URI the caller gave goes to SQLite as it is (locked). Where locks reach: a
//    WAL-mode file with no -wal is read by rule 5 (without_wal); one whose -wal holds commits
//    by rule 1 (locked); one whose -wal holds none as a copy (rules 2 and 3), which takes no
//    lock and makes no -shm; a rollback file by rule 1. Where they do not reach, the records
//    are read as a copy, and the table list in place without locks (unlocked): SQLite reads
//    the schema's pages alone, with the -wal's commits on top (rule 4), proven by rules 2 and 3
//    over the pages it read.
// 7. Looking again. A read that finds a writer at work, or the file changed, looks again after
//    a wait (LookAgain), with a fresh look at the file, until the deadline; time that runs out
//    then is said to be the writer's. A read proven only once it is done (unlocked,
//    without_wal) that found a change, one whose -journal or -wal went away as SQLite opened
//    it, and one whose path another file took between the look and SQLite's open, is read
//    again so on a fresh connection: the file there then is the one to read. Time that runs
//    out then names the last change met.
enum class SnapshotKind {
  locked,      // rule 1
  copy,        // rules 2 to 4: a copy in memory, proven by its content; only the name is watched
  unlocked,    // rules 2 to 4, read by SQLite in place
  without_wal, // rule 5
};

// What a call reads of the file.
enum class Extent {
  schema, // the table list: the schema's pages alone
  all,    // the records: every page
};

// How long a load waits before it looks again at a file that a writer was changing, for its first
// kQuickLooksAgain looks again. Each later one waits twice as long as the one before, up to
// kLongestLookAgain: a writer at work for long then meets a few readings of the whole file, not
// one every few milliseconds, each of which a share's server serves in full.
inline constexpr std::chrono::milliseconds kLookAgainAfter{20};
inline constexpr int kQuickLooksAgain = 5;
inline constexpr std::chrono::milliseconds kLongestLookAgain{1'000};

// The waits of one read before each of its looks again.
class LookAgain {
public:
  // Waits the next wait, or `at_least` where that is longer, and says true; or says false at once
  // where the deadline comes first.
  bool wait(std::chrono::steady_clock::time_point deadline,
            std::chrono::milliseconds at_least = {});

private:
  std::chrono::milliseconds next_ = kLookAgainAfter;
  int looked_again_ = 0;
};

// The same wait before a fresh look at `path` after its open met another file there; on a CIFS
// mount it lasts until the mount let go of the handle it kept of the file that was there, which
// it would give the next open of the path. Nothing of the path may be open meanwhile.
bool wait_to_open_again(const std::string& path, std::chrono::steady_clock::time_point deadline);

// One load's snapshot of the inventory: the file as looked at, how it is read, and what was seen
// of it once the snapshot began, to tell a change under it.
class Snapshot {
public:
  // Looks at the file at `path` and chooses how to read it (rule 6), reading and proving the
  // copy where it chooses one, and looking again while a writer is at work (rule 7). The read
  // began at `began` and must end by `deadline`; a copy holds at most `largest` bytes.
  Snapshot(const std::string& path, Extent extent, std::chrono::steady_clock::time_point began,
           std::chrono::steady_clock::time_point deadline, sqlite3_int64 largest);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const InventoryFile& file() const { return *file_; }
  SnapshotKind kind() const { return kind_; }
  // The proven copy, for kind copy.
  ProvenCopy& copy() { return copy_; }
  // What SQLite reads of the file in place, for kind unlocked.
  PagesInPlace* pages_in_place() { return pages_ ? &*pages_ : nullptr; }
  // Whether the read is proven one state only once it is done, and a fresh connection may then
  // find one state where this one found a change.
  bool proven_afterwards() const {
    return kind_ == SnapshotKind::unlocked || kind_ == SnapshotKind::without_wal;
  }

  // Notes the file's state once the read's snapshot has begun (in WAL mode or not, as SQLite
  // says): until then any change since the look counts. Stops when the file is then shorter
  // than its header says, or, read by rule 5, when a -wal is there.
  void begin(bool wal_mode);
  // The snapshot is released: writers may go on.
  void release() { compare_content_ = false; }

  // Stops unless the real path still names the checked file and, where the content is
  // compared, the file is as it was when the snapshot began (or, before that, when it was
  // looked at): a load is exact or no load.
  void confirm_unchanged() const;

private:
  std::unique_ptr<const InventoryFile> file_;
  SnapshotKind kind_ = SnapshotKind::locked;
  ProvenCopy copy_;
  mutable JournalWatch journal_; // what the looks saw of a -journal on SMB
  std::optional<PagesInPlace> pages_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point deadline_;
  sqlite3_int64 largest_;
  bool compare_content_ = false;
  struct stat baseline_ {};
  std::string baseline_header_;
};

} // namespace varnel::detail
