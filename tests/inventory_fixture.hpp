#pragma once

// Small SQLite inventories made on the fly in a temporary folder, and ways to read them.

#include "inventory.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace varnel {

// A stop's cause by its name, in a test's failure message.
void PrintTo(FailureKind cause, std::ostream* out);

} // namespace varnel

namespace varnel::fixture {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

inline constexpr std::string_view kTwelveColumns =
    "kbwID TEXT, serialNo TEXT, vendor TEXT, model TEXT, cpuArch TEXT, ramSize TEXT, "
    "hddSize TEXT, mac TEXT, os TEXT, hostName TEXT, onLine TEXT, notice TEXT";

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
  // A new folder in `base`, the system's folder for temporary files unless given.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// Runs `sql` on the SQLite file at `path` (created if missing). Throws on an error, which
// ends the test as failed: its setup did not happen.
void exec_sql(const std::string& path, const std::string& sql);

// SQL creating table `name` with the twelve device columns.
std::string create_device_table(std::string_view name);

// SQL creating table `name` with `count` devices, "dev-0" to "dev-<count-1>".
std::string devices(const std::string& table, int count);

// SQL inserting one device row whose fields are "<prefix>-0" ... "<prefix>-11".
std::string insert_device(std::string_view table, std::string_view prefix);

// Quoted SQL identifier, double quotes doubled.
std::string quote_identifier(std::string_view name);

std::string read_file_bytes(const std::string& path);

// Every entry name in `dir`, sorted.
std::string list_dir(const std::filesystem::path& dir);

// Lets this process map at most `extra_bytes` beyond what it has mapped now; for children
// that must run out of memory early.
void limit_address_space(long extra_bytes);

// The diagnostic of the stop, an `Error`, that `run` ends in; the test fails when it ends
// otherwise. The one way the tests look at a stop and its message.
template <typename Error = InventoryError, typename Run> std::string stop_message(Run&& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no stop";
  return {};
}

// The stop `run` ends with, if it stops.
template <typename Run> std::optional<InventoryError> stop_of(Run&& run) {
  try {
    run();
  } catch (const InventoryError& e) {
    return e;
  }
  return std::nullopt;
}

// Every byte process `pid` has read so far ("rchar"): from files, and from its connections.
std::uint64_t bytes_read_by(pid_t pid);

// Every record of the inventory at `path`, as one load of Varnel reads them.
DeviceRecords read_all(const std::string& path);

// "<n> records" when the inventory at `path` reads, else the diagnostic of its stop.
std::string outcome_of(const std::string& path);

// Loads `path` `loads` times, each as Varnel does; "" when every load gave `records` records
// or stopped for one of `causes` with a one-line diagnostic, else "load <n>: <cause>: <what>"
// of the first that did not.
std::string loads_exact_or_stopped_for(const std::string& path, int loads, std::size_t records,
                                       std::initializer_list<FailureKind> causes);

// The user tests act as when they need someone else than the files' owner.
inline constexpr uid_t kNobody = 65534;

// Someone a test runs as: a user in one group alone.
struct User {
  uid_t uid;
  gid_t gid;
};
inline constexpr User kNobodyUser{kNobody, kNobody};

// "<n> records", or the diagnostic, of reading `path` as user nobody, in a child.
std::string read_as_nobody(const std::string& path);

// Runs `sql` on the file at `path` in a child that then ends without closing, as a writer
// that crashed: what it committed stays in the -wal, what it had not stays in the -journal.
// True when the child ran.
bool crash_after(const std::string& path, const std::string& sql);

// The word of a -wal's bytes at `at`, big-endian as its header and frame headers hold them; and
// one written so.
std::uint32_t wal_word(const std::string& wal, std::size_t at);
void put_wal_word(std::string& wal, std::size_t at, std::uint32_t word);
// The -wal header's checksum made anew over its first 24 bytes, as a writer would have made
// it, in the byte order its magic names.
void reseal_wal_header(std::string& wal);

// SQL for a writer's random work on a WAL inventory, that SQLite runs without an error: commits
// of every size, checkpoints of every kind, tables made and dropped, VACUUM; and perhaps, last,
// a transaction it never commits, whose first frames a small cache spills into the -wal.
std::string random_wal_work(std::mt19937& random);

// A WAL writer that committed `sql` and crashed: with checkpoints off, every commit stays in
// the -wal. True when it ran.
bool crashed_wal_writer(const std::string& path, const std::string& sql);

// A rollback writer that crashed in the middle of `sql`: a one-page cache spilled changed pages
// into the file before the commit that never came, and its -journal stays. True when it ran.
bool crashed_mid_change(const std::string& path, const std::string& sql);

// What a forked child wrote back and how it ended.
struct ChildOutcome {
  int exit_code = -1; // -1 when it did not exit normally
  std::string output;
};

// Runs `body` in a forked child and returns what it returned; an exception escaping `body`
// ends the child with code 3 and its what() as output.
ChildOutcome run_in_child(const std::function<std::string()>& body);

// Runs `body` in a forked child as `user`, its supplementary groups dropped, as run_in_child
// does; the output is "cannot become <uid>" where the child may not change user.
ChildOutcome run_as(const User& user, const std::function<std::string()>& body);

// Waits up to 30 s for `done`, asking every 20 ms; whether it came.
bool wait_for(const std::function<bool()>& done);

// Whether `folder` is where a FUSE file system is mounted now.
bool fuse_mounted(const std::string& folder);

// Ends the FUSE mount on `folder`, lazily where it is busy.
void unmount_fuse(const std::string& folder);

// Another process of the test's, the one way a test runs a writer, a colleague or a swapper
// beside its loads. It becomes `as` if given, runs `setup` and says it is ready; then it runs
// `work`, which may loop for ever, or, `stepped`, runs `work` once per step() and answers each;
// then it waits. It is killed when the object goes.
class Background {
public:
  using User = fixture::User;
  enum class Mode { free, stepped };

  explicit Background(std::function<void()> work, Mode mode = Mode::free,
                      std::function<void()> setup = {}, std::optional<User> as = std::nullopt);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Whether the process became its user and finished its setup.
  bool ready() const { return ready_; }
  // The process, for a signal of the test's own (stopping a file system's, say).
  pid_t pid() const { return pid_; }
  // Has a stepped process run `work` once more, and waits until it has; false if it cannot.
  bool step();

private:
  pid_t pid_ = -1;
  int go_ = -1;   // to the process: one byte a step
  int done_ = -1; // from it: one byte once ready, one a step
  bool ready_ = false;
};

} // namespace varnel::fixture
