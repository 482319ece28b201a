/*
 * Builds a fresh SQLite inventory with one transaction around the creation and filling of its
 * tables. A single seeded random sequence runs through all tables, so adding, removing or
 * reordering a pick changes the values that follow it. Rows pass through a DeviceRecord and are
 * bound by way of kDeviceFields; a failure reported to check becomes an exception, and the two
 * smart pointers then release the statement and the connection.
 */
#include "inventory_generator.hpp"

#include "inventory.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <stdexcept>
#include <string_view>

namespace varnel::bench {
namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

void check(int rc, sqlite3* db, const char* what) {
  // SQLITE_DONE counts as success because that is what stepping a finished INSERT returns.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

constexpr std::array<std::string_view, 8> kRooms = {
    "Bibliothek",      "Chemie_R112", "Computerraum_E12", "Lehrerzimmer",
    "Medienwagen_2OG", "Musik_R301",  "Physik_R204",      "Verwaltung"};
constexpr std::array<std::array<std::string_view, 3>, 5> kModels = {{
    {"Lenovo", "ThinkPad L14 Gen 3", "PF3"},
    {"Lenovo", "IdeaPad 330-15IKB", "PF1"},
    {"Dell", "Latitude 3420", "CN0"},
    {"HP", "ProBook 450 G8", "5CD"},
    {"Fujitsu", "Lifebook A3511", "DSA"},
}};
constexpr std::array<std::string_view, 5> kSystems = {"Debian 12", "Debian 11", "Ubuntu 22.04",
                                                      "Windows 10 Pro", "Windows 11 Education"};
// Two of the nine notices are empty, so about 22 % of the records have none. The others contain
// characters that take several bytes in UTF-8.
constexpr std::array<std::string_view, 9> kNotices = {
    "",
    "",
    "Akku schwächelt, hält ca. 1,5 Std.",
    "Tastatur: Taste „ö“ klemmt",
    "Neu beschafft über Förderprogramm",
    "Displayrand gesprungen – Reparatur beantragt",
    "Ladegerät fehlt, Ersatz im Schrank Süd",
    "Übergabe an Fachschaft Musik geplant",
    "Lüfter laut bei Last",
};

} // namespace

void generate_inventory(const std::string& path, std::int64_t records, int tables,
                        std::uint64_t seed) {
  // An old file would make CREATE TABLE fail on its existing tables. The result is ignored because
  // there is usually nothing to remove.
  std::remove(path.c_str());
  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open(path.c_str(), &raw);
  // Ownership comes before the check, since a failed open can still leave a handle that holds the
  // error message and has to be closed.
  Db db(raw, &sqlite3_close);
  check(open_rc, raw, "open");
  check(sqlite3_exec(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr,
                     nullptr, nullptr),
        raw, "begin");

  std::mt19937_64 random(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  char buffer[64];
  std::int64_t next_id = 1;
  for (int t = 0; t < tables; ++t) {
    // The index keeps names unique once the eight rooms repeat: table 0 is "Bibliothek_0" and
    // table 8 is "Bibliothek_8".
    const std::string table =
        std::string(kRooms[static_cast<std::size_t>(t) % kRooms.size()]) + "_" + std::to_string(t);
    check(sqlite3_exec(raw,
                       ("CREATE TABLE \"" + table +
                        "\" (kbwID TEXT, serialNo TEXT, vendor TEXT, model TEXT, cpuArch TEXT, "
                        "ramSize TEXT, hddSize TEXT, mac TEXT, os TEXT, hostName TEXT, "
                        "onLine TEXT, notice TEXT)")
                           .c_str(),
                       nullptr, nullptr, nullptr),
          raw, "create");
    sqlite3_stmt* raw_stmt = nullptr;
    check(sqlite3_prepare_v2(
              raw, ("INSERT INTO \"" + table + "\" VALUES (?,?,?,?,?,?,?,?,?,?,?,?)").c_str(), -1,
              &raw_stmt, nullptr),
          raw, "prepare");
    Stmt insert(raw_stmt, &sqlite3_finalize);
    // The first tables take one record more when the division leaves a remainder: 10,005 records
    // in 20 tables give five tables of 501 and fifteen of 500.
    const std::int64_t count = records / tables + (t < records % tables ? 1 : 0);
    for (std::int64_t i = 0; i < count; ++i, ++next_id) {
      const auto& model = kModels[pick(kModels.size())];
      const std::string_view os = kSystems[pick(kSystems.size())];
      DeviceRecord v;
      std::snprintf(buffer, sizeof buffer, "KBW-%07lld", static_cast<long long>(next_id));
      v.kbwID = buffer;
      v.serialNo = std::string(model[2]);
      for (int c = 0; c < 7; ++c) {
        v.serialNo += "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"[pick(34)];
      }
      v.vendor = model[0];
      v.model = model[1];
      v.cpuArch = "x86_64";
      // Shifting by 0, 1 or 2 gives 4, 8 or 16 here and 128, 256 or 512 below.
      v.ramSize = std::to_string(4 << pick(3)) + " GB";
      v.hddSize = std::to_string(128 << pick(3)) + " GB SSD";
      std::snprintf(buffer, sizeof buffer, "02:%02x:%02x:%02x:%02x:%02x",
                    static_cast<unsigned>(pick(256)), static_cast<unsigned>(pick(256)),
                    static_cast<unsigned>(pick(256)), static_cast<unsigned>(pick(256)),
                    static_cast<unsigned>(pick(256)));
      v.mac = buffer;
      v.os = os;
      // A leading W tells the two Windows entries from the others, so an Ubuntu record is also
      // named "debian-l-". The number is the one in kbwID.
      v.hostName = (os.front() == 'W' ? "win-l-" : "debian-l-") + std::to_string(next_id);
      v.onLine = pick(4) == 0 ? "nein" : "ja";
      v.notice = kNotices[pick(kNotices.size())];
      for (std::size_t c = 0; c < kDeviceFieldCount; ++c) {
        const std::string& s = v.*kDeviceFields[c].member;
        // Parameters count from 1, fields from 0. The INSERT names no columns, so kDeviceFields
        // must keep the order of the CREATE TABLE above.
        sqlite3_bind_text(insert.get(), static_cast<int>(c) + 1, s.data(),
                          static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      check(sqlite3_step(insert.get()), raw, "insert");
      // A stepped statement must be reset before the next record can be bound to it.
      sqlite3_reset(insert.get());
    }
  }
  check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
}

} // namespace varnel::bench
