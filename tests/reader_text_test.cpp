// The reader's pure helpers: how text from a file is shown, how names become SQL and URIs, and
// what the header and schema checks see.
#include "base/diagnostic_text.hpp"
#include "base/read_limits.hpp"
#include "inventory_fixture.hpp"
#include "sql/bounded_functions.hpp"
#include "sql/sqlite_connection.hpp"
#include "storage/database_header.hpp"
#include "storage/inventory_file.hpp"
#include "story/failure_cause.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace varnel::detail {
namespace {

// Runs tables of inputs and expected results through small helper functions, and holds some of
// them against SQLite itself. TextCase serves the tests that turn one string into another; tests
// with other result types declare their own Case. Two tests go beyond fixed tables: one writes
// real databases and compares their headers with their sizes, the other runs the same SQL calls on
// two in-memory connections. The tests share no state, so they can run alone or in any order.
struct TextCase {
  std::string in;
  std::string out;
};

TEST(ShownText, EscapesControlsAndInvalidBytesAndCutsLongNames) {
  // Escaping works byte by byte: U+009B is valid UTF-8 but a control, so both its bytes appear as
  // \xc2\x9b, while printable characters such as € pass unchanged. The NUL row gives its length,
  // 5, because a std::string made from the bare literal would end at the NUL. In the last row the
  // ellipsis is added after kShownNameBytes bytes, not counted within them.
  const TextCase cases[] = {
      {"Raum 101", "Raum 101"},
      {"Gerät ÄÖÜß € 𝄞", "Gerät ÄÖÜß € 𝄞"},
      {"a\x1b[2Kb", "a\\x1b[2Kb"},
      {"bell\x07\r\n", "bell\\x07\\x0d\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\xc2\\x9b"},            // U+009B, a C1 control
      {"latin1 Ger\xe4te", "latin1 Ger\\xe4te"}, // not UTF-8
      {"cut \xe2\x82", "cut \\xe2\\x82"},        // a sequence cut short
      {std::string("nul\0x", 5), "nul\\x00x"},
      {std::string(300, 'n'), std::string(kShownNameBytes, 'n') + "…"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(shown(c.in), c.out) << c.in;
  }
}

TEST(ShownText, PathsAreEscapedButNeverCut) {
  // The first three rows follow the same escaping rules as shown(). The last, 501 bytes long, must
  // come back whole, since a shortened path would no longer name the file.
  const TextCase cases[] = {
      {"/home/it/Geräte.sqlite", "/home/it/Geräte.sqlite"},
      {"/home/it/Ger\xe4te.sqlite", "/home/it/Ger\\xe4te.sqlite"},
      {"/tmp/a\x1b\x07.sqlite", "/tmp/a\\x1b\\x07.sqlite"},
      {"/" + std::string(500, 'p'), "/" + std::string(500, 'p')},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(shown_path(c.in), c.out) << c.in;
  }
}

TEST(SqlText, QuotedIdentifiers) {
  // Only the double quote needs care inside a quoted identifier, and it is doubled: Raum "101"
  // becomes "Raum ""101""". Keywords, single quotes and comment marks are plain characters once
  // inside the quotes.
  const TextCase cases[] = {
      {"Raum", "\"Raum\""},
      {"", "\"\""},
      {"Raum \"101\"", "\"Raum \"\"101\"\"\""},
      {"select", "\"select\""},
      {"a'b;--", "\"a'b;--\""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(quoted_identifier(c.in), c.out) << c.in;
  }
}

TEST(FileNames, UrisAndFolders) {
  // Encoding is per byte with uppercase hex, so ä in UTF-8 gives %C3%A4 and a lone Latin-1 byte
  // gives %E4. Left bare, ? would start the URI's query, # its fragment, and % would be read as an
  // escape. Slashes stay, as they separate the folders.
  const TextCase uris[] = {
      {"/srv/inventar.sqlite", "file:/srv/inventar.sqlite"},
      {"/srv/a b?c#d%e&f", "file:/srv/a%20b%3Fc%23d%25e%26f"},
      {"/srv/Ger\xe4te", "file:/srv/Ger%E4te"},
      {"/srv/Gerät", "file:/srv/Ger%C3%A4t"},
      {"rel/x_y-z~.db", "file:rel/x_y-z~.db"},
  };
  for (const TextCase& c : uris) {
    EXPECT_EQ(file_uri(c.in), c.out) << c.in;
  }
  // The folder is what stands before the last slash, with two exceptions: a file in the root keeps
  // "/", and a name without a slash lies in the current folder, ".".
  const TextCase folders[] = {
      {"/srv/inventar.sqlite", "/srv"},
      {"/inventar.sqlite", "/"},
      {"inventar.sqlite", "."},
      {"a/b/c", "a/b"},
  };
  for (const TextCase& c : folders) {
    EXPECT_EQ(folder_of(c.in), c.out) << c.in;
  }
}

TEST(FileHeader, WalModeIsBothVersionBytesTwo) {
  // The explicit lengths here and on the next append keep the NUL bytes. The 16 bytes of the
  // signature are followed by the page size, 0x1000 or 4096, and then the two version bytes at
  // offsets 18 and 19.
  std::string header("SQLite format 3\0", 16);
  header += std::string("\x10\x00\x02\x02", 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool wal;
  };
  // The row cut to 19 bytes still has the first version byte but lacks the second, so the length
  // must be checked before offset 19 is read. The "no SQLite file" row differs from the WAL row in
  // a single character of the signature.
  const Case cases[] = {
      {"WAL", header, true},
      {"rollback", header.substr(0, 18) + std::string("\x01\x01", 2), false},
      {"half WAL", header.substr(0, 18) + std::string("\x02\x01", 2), false},
      {"too short", header.substr(0, 19), false},
      {"no SQLite file", "SQLite format 2" + header.substr(15), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_wal_header(c.bytes), c.wal) << c.name;
  }
}

// The size the header gives a file, against the page size and count SQLite itself reports and
// the size SQLite gave the file.
TEST(FileHeader, SizeInHeaderIsSqlitesOwn) {
  fixture::TempDir dir;
  struct Case {
    int page_size;
    int devices;
    const char* journal_mode;
  };
  // The largest page size, 65536, does not fit the header's two-byte field; SQLite stores it as 1,
  // which has to be turned back before multiplying.
  for (const Case& c : {Case{512, 0, "DELETE"}, Case{1024, 300, "DELETE"}, Case{4096, 2000, "WAL"},
                        Case{65536, 50, "DELETE"}}) {
    const std::string db = dir.file("p" + std::to_string(c.page_size) + ".sqlite");
    // The page size comes first because it cannot change once the database is in WAL mode. The
    // DELETE removes rows whose rowid is not a multiple of three; pages it frees still count
    // towards the file's size.
    fixture::exec_sql(db, "PRAGMA page_size=" + std::to_string(c.page_size) +
                              "; PRAGMA journal_mode=" + c.journal_mode + ";" +
                              fixture::devices("t", c.devices) + "DELETE FROM t WHERE rowid % 3;");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT page_size * page_count FROM pragma_page_size, "
                                 "pragma_page_count",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto sqlites = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    // The statement goes first, as sqlite3_close refuses a connection that still has one. The file
    // is read only after the close, because closing the last connection to a WAL database moves
    // its pages into the main file.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    const std::string header = fixture::read_file_bytes(db).substr(0, kDatabaseHeaderBytes);
    EXPECT_EQ(size_in_header(header), sqlites) << db;
    EXPECT_EQ(sqlites, std::filesystem::file_size(db)) << db;

    // The count counts only where the commit that wrote it also wrote the change counter.
    std::string stale = header;
    // Byte 95 is the low byte of the number that must equal the change counter at offset 24.
    // Adding one always breaks the match, even where 255 wraps to 0.
    stale[95] = static_cast<char>(stale[95] + 1);
    EXPECT_EQ(size_in_header(stale), std::nullopt) << db;
    std::string zero_pages = header;
    // Bytes 28 to 31 hold the page count. The change counter still matches here, so the zero count
    // alone must make the size unknown.
    zero_pages.replace(28, 4, std::string(4, '\0'));
    EXPECT_EQ(size_in_header(zero_pages), std::nullopt) << db;

    // Cut short, the file falls short of its header by what was cut; longer is no shortfall.
    EXPECT_FALSE(shortfall(header, sqlites).has_value()) << db;
    EXPECT_FALSE(shortfall(header, sqlites + 4096).has_value()) << db;
    // The result carries both sizes, not their difference: a header that gives 8192 bytes over a
    // file of 4096 yields size 4096 and size_in_header 8192.
    const auto short_by = shortfall(header, sqlites / 2);
    ASSERT_TRUE(short_by.has_value()) << db;
    EXPECT_EQ(short_by->size, sqlites / 2);
    EXPECT_EQ(short_by->size_in_header, sqlites);
  }
  EXPECT_EQ(size_in_header(std::string(100, 'x')), std::nullopt);
  EXPECT_EQ(size_in_header(""), std::nullopt);
}

TEST(Schema, ContentTableOfVirtualTables) {
  struct Case {
    std::string sql;
    // No value means that the statement names no content option.
    std::optional<std::string> content;
  };
  // The option has to be found by splitting the arguments, not by searching for the word. It may
  // be in any case, spaced around the equals sign, and quoted in several ways, with doubled quotes
  // undone. It does not count as the start of content_rowid, as a quoted column name, or inside
  // the tokenize string.
  const Case cases[] = {
      {"CREATE VIRTUAL TABLE f USING fts5(a, b, content='v')", "v"},
      {"CREATE VIRTUAL TABLE f USING fts4(content=\"my view\", a)", "my view"},
      {"CREATE VIRTUAL TABLE f USING fts5(a, CONTENT = [v 2])", "v 2"},
      {"CREATE VIRTUAL TABLE f USING fts5(a, content=v)", "v"},
      {"CREATE VIRTUAL TABLE f USING fts5(a, content='it''s')", "it's"},
      {"CREATE VIRTUAL TABLE f USING fts5(a, content='')", ""},
      {"CREATE VIRTUAL TABLE f USING fts5(a, tokenize='porter')", std::nullopt},
      {"CREATE VIRTUAL TABLE f USING fts5(a, content_rowid='id')", std::nullopt},
      {"CREATE VIRTUAL TABLE f USING fts5(\"content=v\", a)", std::nullopt},
      {"CREATE VIRTUAL TABLE f USING fts5(a, tokenize='unicode61 tokenchars ''content=v''')",
       std::nullopt},
      {"CREATE VIRTUAL TABLE f USING rtree(id, x0, x1)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_table_of(c.sql), c.content) << c.sql;
  }
}

TEST(ReadLimits, FiguresAsDiagnosticsNameThem) {
  EXPECT_EQ(size_text(std::size_t{1} << 20), "1 MiB");
  EXPECT_EQ(size_text(std::size_t{512} << 20), "512 MiB");
  EXPECT_EQ(size_text(64 << 10), "64 KiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
  EXPECT_EQ(duration_text(std::chrono::seconds(20)), "20 s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5 s");
  const ReadLimits defaults;
  EXPECT_EQ(size_text(static_cast<std::size_t>(defaults.max_value_bytes)), "1 MiB");
  EXPECT_EQ(duration_text(defaults.load_deadline), "20 s");
  // Together these two checks keep lock_wait at or below list_share, and list_share strictly below
  // the 20 s of load_deadline.
  EXPECT_LT(defaults.list_share, defaults.load_deadline);
  EXPECT_LE(defaults.lock_wait, defaults.list_share);
}

// The reader's own replace() and instr() give what SQLite's give, for every kind of argument.
TEST(BoundedFunctions, AnswerAsSQLitesOwn) {
  // The rows mix text, numbers, blobs and NULL because the position instr() gives depends on the
  // type: it counts characters in text, so x in '€€x' is at 3 although it is the seventh byte, but
  // bytes when both arguments are blobs.
  const char* const calls[] = {
      "replace('a-b-c', '-', ':')",
      "replace('aaaa', 'aa', 'b')",
      "replace('abc', '', 'x')",
      "replace('abc', 'abcd', 'x')",
      "replace('Gerät', 'ä', 'ae')",
      "replace(NULL, 'a', 'b')",
      "replace('a', NULL, 'b')",
      "replace('a', 'a', NULL)",
      "replace(12345, 3, 'x')",
      "replace(x'610062', x'00', 'n')",
      "replace('abc', x'0061', 'z')",
      "replace(1.5, '.', ',')",
      "instr('Gerät-ä', 'ä')",
      "instr('abc', '')",
      "instr('', 'a')",
      "instr('abcabc', 'ca')",
      "instr(x'00ff01', x'ff01')",
      "instr(x'616263', 'c')",
      "instr('abc', x'63')",
      "instr(NULL, 'a')",
      "instr('a', NULL)",
      "instr(12345, 34)",
      "instr('ab', 'abc')",
      "instr('€€x', 'x')",
  };
  const auto open = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    return std::unique_ptr<sqlite3, ConnectionCloser>(raw);
  };
  // quote() keeps a number, a text and a blob apart and turns NULL into the word NULL, so the
  // column text is not a null pointer. For instr('abcabc', 'ca') the answer is "3 integer".
  const auto answer = [](sqlite3* db, const std::string& call) {
    const std::string sql = "SELECT quote(" + call + "), typeof(" + call + ")";
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << call;
    // Owns the statement until the return value is built; the column texts are copied before it is
    // finalized.
    const StatementPtr stmt(raw);
    EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW) << call;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))) + " " +
           reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
  };
  const auto builtin = open();
  const auto bounded = open();
  // Functions belong to one connection, so `builtin` keeps SQLite's own. Were a failed install let
  // through, both sides could run the same built-ins and agree without testing anything.
  ASSERT_TRUE(install_bounded_functions(
      bounded.get(), [](void*) { return false; }, nullptr));
  for (const char* call : calls) {
    EXPECT_EQ(answer(bounded.get(), call), answer(builtin.get(), call)) << call;
  }
}

} // namespace
} // namespace varnel::detail
