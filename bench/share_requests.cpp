// What one load asks a share's server, beside cat and the sqlite3 shell on the same file: the
// kernel's CIFS and NFS clients count their requests. Counts, not times: they hold under
// emulation. Needs root and both clients, as the suite's guest has: scripts/bench.sh --shares.
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "inventory_generator.hpp"
#include "share_counters.hpp"
#include "share_mounts.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnel::bench {
namespace {

using fixture::Background;
using fixture::cifs_counts;
using fixture::CifsMount;
using fixture::ClientCounts;
using fixture::nfs_counts;
using fixture::NfsMount;
using fixture::ShareMount;
using fixture::TempDir;

// read_with() compares the number of records Varnel returned with this, so a reading that lost or
// doubled records is labelled "wrong count" instead of "read".
constexpr std::int64_t kRecords = 100'000;
constexpr int kTables = 20;
constexpr const char* kName = "inventory.sqlite";
// The suffixes SQLite appends to a database's name for its journals. place() clears each of them,
// so no case starts with the journal of the one before.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
// The writer on the server: none; a colleague's program saving a change each second; an import
// committing each of many records, 20 a second.
enum class Writer { none, steady, busy };
// Pauses between commits, not counting what a commit itself takes, so the rates they give are
// upper bounds: 1,000 ms gives at most 1 a second, 50 ms at most 20.
constexpr std::chrono::milliseconds kSteadyPace{1'000};
constexpr std::chrono::milliseconds kBusyPace{50};

enum class Share { cifs, nfs };
enum class Mode { rollback, wal };
enum class Reader { cat, shell, varnel };

const char* name_of(Share share) {
  return share == Share::cifs ? "CIFS" : "NFS 4.2";
}
const char* name_of(Mode mode) {
  return mode == Mode::rollback ? "rollback" : "WAL";
}
const char* name_of(Writer writer) {
  return writer == Writer::none     ? "at rest"
         : writer == Writer::steady ? "writer, 1/s"
                                    : "writer, 20/s";
}
const char* name_of(Reader reader) {
  return reader == Reader::cat ? "cat" : reader == Reader::shell ? "sqlite3 shell" : "Varnel";
}

// One combination to measure. main() registers each of them: 2 shares x 2 modes x 3 writers x 3
// readers = 36.
struct Case {
  Share share;
  Mode mode;
  Writer writer;
  Reader reader;
};

struct Measured {
  Case what;
  ClientCounts sent;
  std::string outcome; // "read", or why it was not
};

// The mounts, the files as each case begins, and what was measured.
struct Bench {
  // Members are destroyed in reverse order, so the folders declared before the mounts outlive
  // them. Keep them above cifs and nfs.
  TempDir dir;
  TempDir cifs_dir; // each mount's folders its own: both mount a folder named "mount"
  TempDir nfs_dir;
  CifsMount cifs;
  NfsMount nfs;
  // The two originals, kept off the shares. place() copies from them, and the writers and readers
  // of the cases open only the copies, so every case begins with the same bytes.
  std::string pristine_rollback;
  std::string pristine_wal;
  // It is put between single quotes on a shell command line, so a table's name must not hold one.
  std::string shell_query; // every table
  std::string first_table; // which the writer changes
  // The size of the rollback file, used for both modes; in WAL mode wal_bytes is added to it.
  std::uint64_t file_bytes = 0;
  std::uint64_t wal_bytes = 0;
  std::vector<Measured> measured;

  // The casts give both branches one type: two sibling classes have no common type of their own
  // for the conditional operator.
  ShareMount& mount(Share share) {
    return share == Share::cifs ? static_cast<ShareMount&>(cifs) : static_cast<ShareMount&>(nfs);
  }
  ClientCounts counts(Share share) {
    return share == Share::cifs ? cifs_counts() : nfs_counts(nfs.mounted_folder());
  }
};
// Set by main() before the benchmarks run and used without a check by the functions below, which
// must not be called outside that span.
Bench* bench = nullptr;

// A file in WAL mode whose -wal holds commits, as a writer at work leaves it: a copy of the
// rollback file with one change in its -wal.
void make_wal_file(const std::string& rollback, const std::string& wal, const std::string& table) {
  std::filesystem::copy_file(rollback, wal, std::filesystem::copy_options::overwrite_existing);
  // WAL mode is recorded in the database file itself, so it also holds for later connections and
  // for copies of the file.
  fixture::exec_sql(wal, "PRAGMA journal_mode = WAL;");
  // The writer has to end without a normal close: when the last connection closes, SQLite moves
  // the commits into the database and deletes the -wal, and there would be nothing left to
  // measure.
  if (!fixture::crashed_wal_writer(wal, "UPDATE \"" + table +
                                            "\" SET notice = 'in the -wal' WHERE rowid <= 200;")) {
    throw std::runtime_error("the WAL writer did not run");
  }
}

// The case's file in the server's folder, as the pristine one, with its companions only.
void place(const Case& c) {
  // The path in the server's own folder, not the mounted one, so the copy does not pass through
  // the client being measured.
  const std::string server = bench->mount(c.share).server_folder() + "/" + kName;
  const std::string& pristine =
      c.mode == Mode::rollback ? bench->pristine_rollback : bench->pristine_wal;
  for (const char* suffix : kCompanions) {
    // Removed even when the pristine file has no such companion: a -wal left by a WAL case must
    // not meet the rollback file that follows. Removing a file that is not there is no error.
    std::filesystem::remove(server + suffix);
    if (std::filesystem::exists(pristine + suffix)) {
      std::filesystem::copy_file(pristine + suffix, server + suffix);
    }
  }
  std::filesystem::copy_file(pristine, server, std::filesystem::copy_options::overwrite_existing);
}

// A writer on the server itself, committing a change at the case's pace.
std::optional<Background> start_writer(const Case& c) {
  if (c.writer == Writer::none) {
    return std::nullopt;
  }
  const auto pace = c.writer == Writer::steady ? kSteadyPace : kBusyPace;
  const std::string server = bench->mount(c.share).server_folder() + "/" + kName;
  const std::string change = "UPDATE \"" + bench->first_table + "\" SET notice = 'commit ";
  // Captured by value, because the writer goes on running after this function has returned and its
  // locals are gone. The loop has no end of its own; BM_Requests drops the Background once the
  // requests are counted.
  return std::make_optional<Background>([server, change, pace] {
    sqlite3* db = nullptr;
    sqlite3_open(server.c_str(), &db);
    // Waits up to 5 s for a reader's lock instead of failing at once as busy.
    sqlite3_busy_timeout(db, 5000);
    for (long n = 0;; ++n) {
      // The number makes each commit a real change of the row: "commit 0", then "commit 1".
      // Outside a transaction, each call commits by itself.
      sqlite3_exec(db, (change + std::to_string(n) + "' WHERE rowid = 1").c_str(), nullptr, nullptr,
                   nullptr);
      std::this_thread::sleep_for(pace);
    }
  });
}

// The client's caches dropped, and time for it to let go of what it kept of the last case's
// files (CIFS's attributes and closed handles: a second each).
void settle() {
  // Runs after the writer has started, so a busy writer has made up to about 40 commits (2,000 ms
  // / 50 ms) by the time the reading begins.
  fixture::drop_client_caches();
  std::this_thread::sleep_for(std::chrono::milliseconds(2'000));
}

// Returns the outcome shown in the table. print_summary() compares it with exactly "read", so any
// other text counts as a failed reading.
std::string read_with(const Case& c, const std::string& path) {
  switch (c.reader) {
  case Reader::cat:
    return fixture::run("cat '" + path + "' > /dev/null") ? "read" : "failed";
  case Reader::shell:
    // The same 5 s of patience with locks as the writer has, set by -cmd before the query runs.
    return fixture::run("sqlite3 -cmd '.timeout 5000' '" + path + "' '" + bench->shell_query +
                        "' > /dev/null 2>&1")
               ? "read"
               : "failed";
  case Reader::varnel:
    try {
      const DeviceRecords records = get_data(path, get_tables(path));
      return records.size() == static_cast<std::size_t>(kRecords) ? "read" : "wrong count";
    } catch (const InventoryError& error) {
      // Its cause alone: "...inventory.sqlite': it was still changing when ...: a writer ...".
      std::string why = error.what();
      // Skips the closing quote, colon and space after the path, then cuts at the next colon:
      // "...inventory.sqlite': it was still changing when x: a writer y" becomes "stopped: it was
      // still changing when x". Without these marks the message is kept from its start, or to its
      // end.
      if (const auto after_path = why.find("': "); after_path != std::string::npos) {
        why = why.substr(after_path + 3);
      }
      return "stopped: " + why.substr(0, why.find(':'));
    }
  }
  return "?";
}

// Opens of a file: CIFS's creates; NFS's opens, which it names OPEN_NOATTR once it holds the
// file's attributes.
std::uint64_t opens(Share share, const ClientCounts& sent) {
  return share == Share::cifs ? sent.of("Creates") : sent.of("OPEN") + sent.of("OPEN_NOATTR");
}

void BM_Requests(benchmark::State& state, Case c) {
  // Holds the last iteration only; main() asks for one, so this is the whole case.
  Measured measured{c, {}, {}};
  for (auto _ : state) {
    state.PauseTiming();
    place(c);
    std::optional<Background> writer = start_writer(c);
    settle();
    const std::string path = bench->mount(c.share).mounted_folder() + "/" + kName;
    // Taken after place(), the writer's start and settle(), so that nothing they cause before this
    // point is in the difference.
    const ClientCounts before = bench->counts(c.share);
    state.ResumeTiming();
    measured.outcome = read_with(c, path);
    state.PauseTiming();
    // Counted before the writer is stopped, so the difference covers the reading and not the
    // stopping.
    measured.sent = bench->counts(c.share) - before;
    writer.reset();
    // The end of the loop stops the timer itself, so it must be running again by then.
    state.ResumeTiming();
  }
  const bool cifs = c.share == Share::cifs;
  state.counters["requests"] = static_cast<double>(measured.sent.total());
  state.counters["opens"] = static_cast<double>(opens(c.share, measured.sent));
  state.counters["reads"] = static_cast<double>(measured.sent.of(cifs ? "Reads" : "READ"));
  state.counters["MB_read"] = static_cast<double>(measured.sent.bytes_read) / 1e6;
  state.SetLabel(measured.outcome);
  bench->measured.push_back(measured);
}

// Null when the case did not run, as when a filter on the command line left it out. The pointer
// leads into bench->measured and holds until the next push_back; it is used only after all runs.
const Measured* find(Share share, Mode mode, Writer writer, Reader reader) {
  for (const Measured& m : bench->measured) {
    if (m.what.share == share && m.what.mode == mode && m.what.writer == writer &&
        m.what.reader == reader) {
      return &m;
    }
  }
  return nullptr;
}

// "met" or "MISSED" for `value` against at most `bound`, and false where it is missed.
bool check(const char* what, double value, double bound, const std::string& against,
           const char* format = "%8.0f") {
  // A case without a measurement comes in as -1 and is missed, never met by being small. A missing
  // reference is missed too: twice -1 is -2, which no count of 0 or more stays under.
  const bool met = value >= 0 && value <= bound;
  char shown[32];
  std::snprintf(shown, sizeof shown, format, value);
  std::printf("  %-66s %s <= %-30s %s\n", what, shown, against.c_str(), met ? "met" : "MISSED");
  return met;
}

// Prints all cases, but holds only those at rest to a bound: with a writer at work the figures are
// shown and cannot fail the run. Returns false when a bound is missed or a reader failed at rest.
bool print_summary() {
  std::printf("\nRequests to the server for one reading of %lld devices in %d tables (%.1f MB; "
              "its -wal %.0f KB), the client's caches dropped first\n",
              static_cast<long long>(kRecords), kTables,
              static_cast<double>(bench->file_bytes) / 1e6,
              static_cast<double>(bench->wal_bytes) / 1e3);
  std::printf("%-8s %-9s %-14s %-14s %9s %6s %6s %9s  %s\n", "storage", "file", "state", "reader",
              "requests", "opens", "reads", "MB read", "outcome");
  for (const Measured& m : bench->measured) {
    const bool cifs = m.what.share == Share::cifs;
    std::printf("%-8s %-9s %-14s %-14s %9llu %6llu %6llu %9.1f  %s\n", name_of(m.what.share),
                name_of(m.what.mode), name_of(m.what.writer), name_of(m.what.reader),
                static_cast<unsigned long long>(m.sent.total()),
                static_cast<unsigned long long>(opens(m.what.share, m.sent)),
                static_cast<unsigned long long>(m.sent.of(cifs ? "Reads" : "READ")),
                static_cast<double>(m.sent.bytes_read) / 1e6, m.outcome.c_str());
  }
  std::printf("\nVarnel's requests at rest, by the client's name for each kind:\n");
  for (const Measured& m : bench->measured) {
    if (m.what.reader == Reader::varnel && m.what.writer == Writer::none) {
      std::printf("  %-8s %-9s", name_of(m.what.share), name_of(m.what.mode));
      for (const auto& [kind, count] : m.sent.requests) {
        std::printf(" %s %llu", kind.c_str(), static_cast<unsigned long long>(count));
      }
      std::printf("\n");
    }
  }
  std::printf("\nAt rest:\n");
  const auto requests = [](Share s, Mode m, Reader r) {
    const Measured* found = find(s, m, Writer::none, r);
    return found != nullptr ? static_cast<double>(found->sent.total()) : -1;
  };
  const auto bytes = [](Share s, Mode m) {
    const Measured* found = find(s, m, Writer::none, Reader::varnel);
    return found != nullptr ? static_cast<double>(found->sent.bytes_read) : -1;
  };
  // The bound spelled out: times(2, "the shell's", 150) gives "2 x the shell's 150 = 300".
  const auto times = [](double factor, const char* whose, double value) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f x %s %.0f = %.0f", factor, whose, value, factor * value);
    return std::string(text);
  };
  const double file = static_cast<double>(bench->file_bytes);
  const double wal = static_cast<double>(bench->wal_bytes);
  bool met = true;
  // Needed beside the bounds, because a reading that broke off early sends few requests and could
  // meet them all.
  for (const Measured& m : bench->measured) {
    if (m.what.writer == Writer::none && m.outcome != "read") {
      std::printf("  %s, %s, %s did not read the file at rest: %s\n", name_of(m.what.share),
                  name_of(m.what.mode), name_of(m.what.reader), m.outcome.c_str());
      met = false;
    }
  }
  // check() stands before "&& met" here and below, so that it runs and prints its row even after
  // an earlier miss; the other way round, the first miss would silence the rest.
  met = check("CIFS, rollback: Varnel's requests",
              requests(Share::cifs, Mode::rollback, Reader::varnel),
              2 * requests(Share::cifs, Mode::rollback, Reader::shell),
              times(2, "the shell's", requests(Share::cifs, Mode::rollback, Reader::shell))) &&
        met;
  // Measured against Varnel's own rollback reading, not the shell's: 40 requests there allow 80
  // here.
  met = check("CIFS, WAL with commits in its -wal: Varnel's requests",
              requests(Share::cifs, Mode::wal, Reader::varnel),
              2 * requests(Share::cifs, Mode::rollback, Reader::varnel),
              times(2, "its rollback", requests(Share::cifs, Mode::rollback, Reader::varnel))) &&
        met;
  for (const Mode mode : {Mode::rollback, Mode::wal}) {
    const std::string what = std::string("NFS, ") + name_of(mode) + ": Varnel's requests";
    met = check(what.c_str(), requests(Share::nfs, mode, Reader::varnel),
                requests(Share::nfs, mode, Reader::shell),
                times(1, "the shell's", requests(Share::nfs, mode, Reader::shell))) &&
          met;
  }
  // Once, or twice, to within a page for each look at the header and the table list's pages.
  for (const Share share : {Share::cifs, Share::nfs}) {
    for (const Mode mode : {Mode::rollback, Mode::wal}) {
      // For a 10 MB file, rollback mode allows 10 x 1.01 = 10.1 MB. With a -wal of 0.5 MB, WAL
      // mode allows two readings of 10.5 MB, 2.02 x 10.5 = 21.21 MB.
      const double whole = file + (mode == Mode::wal ? wal : 0);
      const double readings = mode == Mode::rollback ? 1 : 2;
      const std::string what = std::string(name_of(share)) + ", " + name_of(mode) +
                               ": bytes fetched, in readings of the file" +
                               (mode == Mode::wal ? " and its -wal" : "");
      char bound[64];
      std::snprintf(bound, sizeof bound, "%.0f, within 1 %%", readings);
      met = check(what.c_str(), bytes(share, mode) / whole, readings * 1.01, bound, "%8.3f") && met;
    }
  }
  return met;
}

} // namespace
} // namespace varnel::bench

// Returns 0 when every bound is met, 1 when the clients or mounts cannot be had, and 2 when
// print_summary() reports a miss.
int main(int argc, char** argv) {
  using namespace varnel::bench;
  benchmark::Initialize(&argc, argv);
  for (const auto& missing : {CifsMount::missing(), NfsMount::missing()}) {
    if (missing) {
      std::fprintf(stderr, "share_requests: %s; scripts/bench.sh --shares runs it so\n",
                   missing->c_str());
      return 1;
    }
  }
  Bench state;
  bench = &state;
  // Both mounts are attempted before the loop looks at either result, since the list is built
  // first; the first failure in it is the one reported.
  for (const auto& failed : {state.cifs.mount(state.cifs_dir), state.nfs.mount(state.nfs_dir)}) {
    if (failed) {
      std::fprintf(stderr, "share_requests: %s\n", failed->c_str());
      return 1;
    }
  }
  state.pristine_rollback = state.dir.file("rollback.sqlite");
  state.pristine_wal = state.dir.file("wal.sqlite");
  // The fixed seed gives the same inventory on each run, so counts can be compared between runs.
  generate_inventory(state.pristine_rollback, kRecords, kTables, 7);
  const std::vector<std::string> tables = varnel::get_tables(state.pristine_rollback);
  for (const std::string& table : tables) {
    state.shell_query += "SELECT * FROM \"" + table + "\";";
  }
  // Must be set before make_wal_file(), which changes this table. at() throws if the inventory has
  // no tables.
  state.first_table = tables.at(0);
  make_wal_file(state.pristine_rollback, state.pristine_wal, state.first_table);
  state.file_bytes = std::filesystem::file_size(state.pristine_rollback);
  // Throws if the -wal is not there, so the WAL cases cannot run without commits in it.
  state.wal_bytes = std::filesystem::file_size(state.pristine_wal + "-wal");
  for (const Share share : {Share::cifs, Share::nfs}) {
    for (const Mode mode : {Mode::rollback, Mode::wal}) {
      for (const Writer writer : {Writer::none, Writer::steady, Writer::busy}) {
        for (const Reader reader : {Reader::cat, Reader::shell, Reader::varnel}) {
          // Gives names such as "Requests/CIFS/rollback/rest/cat", by which a filter can pick
          // cases.
          const std::string name = std::string("Requests/") + name_of(share) + "/" + name_of(mode) +
                                   "/" +
                                   (writer == Writer::none     ? "rest"
                                    : writer == Writer::steady ? "steady_writer"
                                                               : "busy_writer") +
                                   "/" + name_of(reader);
          benchmark::RegisterBenchmark(name.c_str(), BM_Requests, Case{share, mode, writer, reader})
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  // Only after the run: it reads what each BM_Requests call appended to state.measured.
  const bool met = print_summary();
  benchmark::Shutdown();
  bench = nullptr;
  return met ? 0 : 2;
}
