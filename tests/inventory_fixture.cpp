/*
 * Builds the SQLite databases, temporary folders and child processes that tests need, and
 * condenses the results of loads into short texts they can compare. SQL text comes from the small
 * builders and reaches a file either through exec_sql, which closes the database normally, or
 * through crash_after, whose child exits with it still open. The forking helpers rest on
 * run_in_child, which carries the child's text back through a pipe; Background instead keeps its
 * child alive and paces it with single bytes over two pipes. Failed preparation mostly throws
 * std::runtime_error, while load failures are returned as text.
 */
#include "inventory_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <linux/magic.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnel {

void PrintTo(FailureKind cause, std::ostream* out) {
  // Indexed by the enumerator's numeric value, so the names must stay in the order of FailureKind
  // and grow with it.
  constexpr const char* kNames[] = {"changed",       "incomplete",   "deadline", "budget",
                                    "refused_value", "refused_file", "storage",  "sqlite",
                                    "memory",        "setup"};
  *out << kNames[static_cast<int>(cause)];
}

} // namespace varnel

namespace varnel::fixture {

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "varnel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, which is why the pattern is a
  // writable string and is stored only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  // Takes ownership before the result is checked, because SQLite usually supplies a handle even
  // when opening fails, and that one must be closed too.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path);
  }
  char* error = nullptr;
  const int exec_rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
  // The message is copied before SQLite's buffer is freed; on success the pointer is null and
  // freeing it does nothing.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  if (exec_rc != SQLITE_OK) {
    throw std::runtime_error("cannot make the fixture: " + message + "\nin: " + sql.substr(0, 300));
  }
}

// Doubles embedded double quotes, so the name a"b becomes "a""b" and stays one SQL identifier.
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

std::string create_device_table(std::string_view name) {
  return "CREATE TABLE " + quote_identifier(name) + " (" + std::string(kTwelveColumns) + ");";
}

// Numbers the values by column: prefix "a" gives 'a-0', 'a-1' and so on, so a misplaced field is
// visible in its text. The prefix goes into the literals unescaped and must hold no single quote.
std::string insert_device(std::string_view table, std::string_view prefix) {
  std::string sql = "INSERT INTO " + quote_identifier(table) + " VALUES (";
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    sql += (i ? ", '" : "'") + std::string(prefix) + "-" + std::to_string(i) + "'";
  }
  return sql + ");";
}

// Reads to the end of the stream rather than asking for a size first, so it also works for /proc
// files, which report a size of zero. A file that cannot be opened gives an empty string.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The io file is a run of "name: number" pairs. rchar counts bytes returned by read calls,
// including those served from the page cache, so the figure doesn't depend on whether the disk was
// touched.
std::uint64_t bytes_read_by(pid_t pid) {
  std::istringstream io(read_file_bytes("/proc/" + std::to_string(pid) + "/io"));
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") {
      return value;
    }
  }
  ADD_FAILURE() << "no rchar in /proc/" << pid << "/io";
  return 0;
}

std::string list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets two listings be compared as plain text.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) {
    joined += name + "\n";
  }
  return joined;
}

// Sets the soft limit to what this process has mapped now plus extra_bytes, since a fixed limit
// would depend on the size of the binary and its libraries. VmSize is given in KiB, hence the
// factor 1024. The limit stays in force for the process, so call it in a child.
void limit_address_space(long extra_bytes) {
  std::ifstream status("/proc/self/status");
  std::string line;
  long mapped_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      mapped_kib = std::stol(line.substr(7));
    }
  }
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(mapped_kib * 1024 + extra_bytes);
  setrlimit(RLIMIT_AS, &limit);
}

// The recursion emits row 0 before testing its bound, so count must be at least 1. With count 3
// the bound is i < 2, giving dev-0, dev-1 and dev-2.
std::string devices(const std::string& table, int count) {
  return create_device_table(table) +
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count - 1) + ") INSERT INTO " + quote_identifier(table) +
         " SELECT 'dev-' || i, 's', 'v', 'm', 'c', 'r', 'h', 'mac', 'os', 'host', 'on', '' "
         "FROM n;";
}

DeviceRecords read_all(const std::string& path) {
  return get_data(path, get_tables(path));
}

std::string outcome_of(const std::string& path) {
  try {
    return std::to_string(read_all(path).size()) + " records";
  } catch (const InventoryError& e) {
    return e.what();
  }
}

// Returns an empty string if every load either yields exactly the expected number of records or
// stops for a listed cause with a one-line message. Otherwise it describes the first load that did
// neither, and later loads are not run.
std::string loads_exact_or_stopped_for(const std::string& path, int loads, std::size_t records,
                                       std::initializer_list<FailureKind> causes) {
  for (int load = 0; load < loads; ++load) {
    try {
      const std::size_t got = read_all(path).size();
      if (got != records) {
        return "load " + std::to_string(load) + ": " + std::to_string(got) + " records";
      }
    } catch (const InventoryError& e) {
      const std::string line = e.what();
      if (std::find(causes.begin(), causes.end(), e.kind()) == causes.end() ||
          line.find('\n') != std::string::npos) {
        std::ostringstream said;
        said << "load " << load << ": ";
        PrintTo(e.kind(), &said);
        return said.str() + ": " + line;
      }
    }
  }
  return "";
}

bool crash_after(const std::string& path, const std::string& sql) {
  return run_in_child([&] {
           sqlite3* raw = nullptr;
           sqlite3_open(path.c_str(), &raw);
           sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
           // Leaves without sqlite3_close, so SQLite gets no chance to roll back, checkpoint or
           // remove its side files. The return below is never reached and only gives the lambda
           // its type.
           _exit(0);
           return std::string();
         }).exit_code == 0;
}

// Reads four bytes, most significant first: 00 00 10 00 gives 4096. The caller must ensure that at
// + 4 lies within the text.
std::uint32_t wal_word(const std::string& wal, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    word = word << 8 | static_cast<unsigned char>(wal[at + i]);
  }
  return word;
}

void put_wal_word(std::string& wal, std::size_t at, std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i) {
    wal[at + i] = static_cast<char>(word >> (24 - 8 * i));
  }
}

// Recomputes the checksum over the first 24 header bytes and stores it in the next eight, so that
// a test's edit to the header isn't rejected for its checksum alone. Call it after the last such
// edit.
void reseal_wal_header(std::string& wal) {
  const bool big_endian = (wal_word(wal, 0) & 1) != 0;
  std::uint32_t s0 = 0, s1 = 0;
  const auto take = [&](std::size_t from) {
    const std::uint32_t word = wal_word(wal, from);
    // The low bit of the first word selects the byte order for summing. wal_word has already read
    // big-endian, so the other order needs a swap; the two sums themselves are stored big-endian
    // either way.
    return big_endian ? word : __builtin_bswap32(word);
  };
  for (std::size_t at = 0; at < 24; at += 8) {
    s0 += take(at) + s1;
    s1 += take(at + 4) + s0;
  }
  put_wal_word(wal, 24, s0);
  put_wal_word(wal, 28, s1);
}

std::string random_wal_work(std::mt19937& random) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Tracks which of t0, t1 and t2 exist at each point, so the generated statements fit the schema.
  // The database must start with t0 and t1 but without t2.
  std::vector<bool> exists = {true, true, false};
  std::string sql = "PRAGMA wal_autocheckpoint = 0;";
  const int steps = 4 + pick(12);
  for (int step = 0; step < steps; ++step) {
    const int t = pick(3);
    const std::string table = "t" + std::to_string(t);
    switch (pick(7)) {
    case 0:
    case 1:
      if (!exists[static_cast<std::size_t>(t)]) {
        sql += fixture::create_device_table(table);
        exists[static_cast<std::size_t>(t)] = true;
      }
      sql += "INSERT INTO " + table +
             " SELECT hex(randomblob(4)), 's', 'v', 'm', 'c', 'r', 'h', 'mac', 'os', 'host', "
             "'on', hex(randomblob(abs(random()) % 300)) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
             "UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(1 + pick(400)) + ") SELECT i FROM n);";
      break;
    case 2:
      if (exists[static_cast<std::size_t>(t)]) {
        sql += "UPDATE " + table + " SET notice = hex(randomblob(" + std::to_string(pick(200)) +
               ")) WHERE rowid % " + std::to_string(1 + pick(5)) + " = 0;";
      }
      break;
    case 3:
      if (exists[static_cast<std::size_t>(t)]) {
        const bool drop = pick(4) == 0;
        // The modulus is at least 2, because a remainder of 1 is impossible with modulus 1. With
        // 2, every odd rowid goes.
        sql += drop ? "DROP TABLE " + table + ";"
                    : "DELETE FROM " + table + " WHERE rowid % " + std::to_string(2 + pick(4)) +
                          " = 1;";
        exists[static_cast<std::size_t>(t)] = !drop;
      }
      break;
    case 4:
    case 5: {
      const char* kinds[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
      sql += std::string("PRAGMA wal_checkpoint(") + kinds[pick(4)] + ");";
      break;
    }
    default:
      sql += "VACUUM;";
      break;
    }
  }
  // Comes after the loop because VACUUM cannot run inside a transaction. The transaction is left
  // open on purpose, and the tiny page cache pushes its uncommitted pages out to disk.
  if (pick(2) == 0 && exists[0]) {
    sql += "PRAGMA cache_size = 2; BEGIN; UPDATE t0 SET notice = hex(randomblob(500));";
    sql += fixture::create_device_table("spilled") + "INSERT INTO spilled SELECT * FROM t0;";
  }
  return sql;
}

bool crashed_wal_writer(const std::string& path, const std::string& sql) {
  // Without automatic checkpoints, commits to a WAL database stay in the log for the next reader
  // to find.
  return crash_after(path, "PRAGMA wal_autocheckpoint = 0;" + sql);
}

bool crashed_mid_change(const std::string& path, const std::string& sql) {
  // No COMMIT is added, and a cache of one page forces changed pages to disk while the transaction
  // is still open.
  return crash_after(path, "PRAGMA cache_size = 1; BEGIN;" + sql);
}

std::string read_as_nobody(const std::string& path) {
  return run_as(kNobodyUser, [&] { return outcome_of(path); }).output;
}

ChildOutcome run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    close(fds[0]);
    int code = 0;
    std::string output;
    try {
      output = body();
    } catch (const std::exception& e) {
      output = e.what();
      code = 3;
    }
    for (std::size_t at = 0; at < output.size();) {
      const ssize_t wrote = write(fds[1], output.data() + at, output.size() - at);
      if (wrote <= 0) {
        break;
      }
      at += static_cast<std::size_t>(wrote);
    }
    // Skips destructors and exit handlers inherited from the test process, which must run only in
    // the parent.
    _exit(code);
  }
  // The parent must drop its own write end, or the read loop would never see end of file. Reading
  // comes before waitpid because a child with more output than the pipe holds would otherwise
  // block forever.
  close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

namespace {

// Makes this process `user`, in its one group alone; false if it may not.
bool become(const User& user) {
  // The order matters: once the user ID is given up, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

} // namespace

// If the switch is refused, body does not run and the refusal comes back as the output, with exit
// code 0.
ChildOutcome run_as(const User& user, const std::function<std::string()>& body) {
  return run_in_child([&] {
    if (!become(user)) {
      return "cannot become " + std::to_string(user.uid);
    }
    return body();
  });
}

// Polls every 20 ms for up to 30 seconds. The condition is tested before the clock, so one that
// already holds succeeds at once.
bool wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool fuse_mounted(const std::string& folder) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

void unmount_fuse(const std::string& folder) {
  const std::string quoted = "'" + folder + "'";
  // Falls back to a lazy unmount, which detaches the folder even while it is in use. The folder
  // name is put in single quotes for the shell and must contain none.
  if (std::system(
          ("fusermount3 -u " + quoted + " 2>/dev/null || umount -l " + quoted + " 2>/dev/null")
              .c_str()) != 0) {
    std::cerr << "could not unmount " << folder << "\n";
  }
}

Background::Background(std::function<void()> work, Mode mode, std::function<void()> setup,
                       std::optional<User> as) {
  int go[2], done[2];
  if (pipe(go) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe(done) != 0) {
    close(go[0]);
    close(go[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    close(go[1]);
    close(done[0]);
    // The user changes before setup runs, so whatever setup opens or creates is subject to that
    // user's rights.
    if (as && !become(*as)) {
      _exit(1);
    }
    if (setup) {
      setup();
    }
    char byte = 'r';
    if (write(done[1], &byte, 1) != 1) {
      _exit(1);
    }
    if (mode == Mode::free) {
      work();
    } else {
      while (read(go[0], &byte, 1) == 1) {
        work();
        if (write(done[1], &byte, 1) != 1) {
          _exit(1);
        }
      }
    }
    // Stays alive after its work, keeping open files and locks held until the destructor kills it.
    for (;;) {
      pause();
    }
  }
  close(go[0]);
  close(done[1]);
  go_ = go[1];
  done_ = done[0];
  char byte = 0;
  // Blocks until the child has finished setup. If the child exits early, its end of the pipe
  // closes and the read returns 0, leaving ready_ false; this relies on the parent having closed
  // done[1].
  ready_ = read(done_, &byte, 1) == 1;
}

Background::~Background() {
  // Only our own child: kill(-1) or kill(0) would signal whole groups of processes.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting reaps the child and ensures it is gone, with its locks released, before the test
    // goes on.
    waitpid(pid_, nullptr, 0);
  }
  close(go_);
  close(done_);
}

// Runs work once in the child and returns after it has finished. It is not for Mode::free, where
// the child never answers and the read would wait forever.
bool Background::step() {
  char byte = 's';
  return ready_ && write(go_, &byte, 1) == 1 && read(done_, &byte, 1) == 1;
}

} // namespace varnel::fixture
