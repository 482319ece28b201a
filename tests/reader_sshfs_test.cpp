// A share as sshfs mounts it: the real sshfs, over a real ssh connection to sshd and its sftp
// server, on this machine. Its caches and its errors are what loads meet on a school's network:
// the file's size kept from an earlier look, and a mount that ends with its connection.
#include "base/read_limits.hpp"
#include "base/test_points.hpp"
#include "inventory.hpp"
#include "inventory_fixture.hpp"
#include "story/inventory_reader.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnel {
namespace {

using fixture::exec_sql;
using fixture::TempDir;
using ::testing::HasSubstr;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Waits up to 30 s for `done`.
template <typename Done> bool wait_for(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool mounted(const std::string& folder) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

// The parent of process `pid`, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold blanks; the state and the parent follow its end.
  const auto end = line.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::istringstream rest(line.substr(end + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The program process `pid` runs, as its command line names it.
std::string command_of(pid_t pid) {
  const std::string line = fixture::read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  return line.substr(0, line.find('\0'));
}

class Sshfs : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0 || std::system("command -v sshfs ssh-keygen >/dev/null") != 0 ||
        access("/usr/sbin/sshd", X_OK) != 0 || access(kSftpServer, X_OK) != 0 ||
        access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, sshfs, sshd, its sftp server and /dev/fuse";
    }
    std::filesystem::create_directory(share_);
    std::filesystem::create_directory(mount_);
    const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f '" + dir_.file("host") +
                             "' && ssh-keygen -q -t ed25519 -N '' -f '" + dir_.file("user") + "'";
    ASSERT_EQ(std::system(keys.c_str()), 0);
    std::filesystem::copy_file(dir_.file("user.pub"), dir_.file("authorized"));
    {
      std::ofstream config(dir_.file("sshd_config"));
      config << "HostKey " << dir_.file("host") << "\nAuthorizedKeysFile "
             << dir_.file("authorized")
             << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                "StrictModes no\nUsePAM no\nSubsystem sftp "
             << kSftpServer << "\n";
    }
    // sshd's own empty folder for its unprivileged part.
    std::filesystem::create_directories("/run/sshd");
    // sshd speaks to this connection alone, on ssh's standard input and output: no port.
    const std::string proxy = "ProxyCommand=/usr/sbin/sshd -i -f " + dir_.file("sshd_config");
    const std::string options = "IdentityFile=" + dir_.file("user") +
                                ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null";
    const std::string remote = "share:" + share_;
    sshfs_.emplace([&] {
      execlp("sshfs", "sshfs", "-f", "-o", proxy.c_str(), "-o", options.c_str(), remote.c_str(),
             mount_.c_str(), nullptr);
      _exit(127);
    });
    ASSERT_TRUE(sshfs_->ready());
    ASSERT_TRUE(wait_for([&] { return mounted(mount_); })) << "sshfs did not mount";
  }

  void TearDown() override {
    if (sshfs_) {
      std::system(
          ("fusermount3 -u '" + mount_ + "' 2>/dev/null || umount -l '" + mount_ + "' 2>/dev/null")
              .c_str());
      sshfs_.reset();
    }
  }

  // The sftp server that serves this mount: the one below the sshd of this test's own
  // configuration (sshfs lets its ssh go, so sshfs is no ancestor).
  pid_t sftp_server() const {
    const std::string config = dir_.file("sshd_config");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos ||
          command_of(std::stoi(name)) != kSftpServer) {
        continue;
      }
      for (pid_t up = parent_of(std::stoi(name)); up > 1; up = parent_of(up)) {
        if (fixture::read_file_bytes("/proc/" + std::to_string(up) + "/cmdline").find(config) !=
            std::string::npos) {
          return std::stoi(name);
        }
      }
    }
    return 0;
  }

  TempDir dir_;
  const std::string share_ = dir_.file("share");
  const std::string mount_ = dir_.file("mount");
  const std::string real_ = share_ + "/inventar.sqlite";
  const std::string seen_ = mount_ + "/inventar.sqlite";
  std::optional<fixture::Background> sshfs_;
};

// sshfs keeps the size it last saw of a file: a load right after a new copy was put over an
// empty one shows the copy, not the empty file the mount remembers.
TEST_F(Sshfs, ANewCopyOverAnEmptyFileShowsAtOnce) {
  const std::string copy = dir_.file("copy.sqlite");
  exec_sql(copy, fixture::devices("a", 2000));
  for (int round = 0; round < 3; ++round) {
    { std::ofstream empty(real_); }
    EXPECT_EQ(fixture::outcome_of(seen_), "0 records");
    std::filesystem::copy_file(copy, real_, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(fixture::outcome_of(seen_), "2000 records") << "round " << round;
  }
}

// A copy being written on the server, a part at a time, is incomplete until its last part is
// there; then it loads whole.
TEST_F(Sshfs, ACopyStillBeingWrittenIsIncompleteUntilItsEnd) {
  const std::string copy = dir_.file("copy.sqlite");
  exec_sql(copy, "PRAGMA page_size = 4096;" + fixture::devices("a", 3000));
  const std::string bytes = fixture::read_file_bytes(copy);
  std::ofstream out(real_, std::ios::binary | std::ios::trunc);
  for (const std::size_t quarter : {1, 2, 3}) {
    const std::size_t from = bytes.size() * (quarter - 1) / 4;
    out.write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() * quarter / 4 - from));
    out.flush();
    const auto stop = fixture::stop_of([&] { fixture::read_all(seen_); });
    ASSERT_TRUE(stop.has_value()) << quarter << " quarters loaded";
    EXPECT_EQ(stop->kind(), FailureKind::incomplete) << stop->what();
    EXPECT_THAT(stop->what(), HasSubstr("it is incomplete: still being written or cut short"));
  }
  const std::size_t from = bytes.size() * 3 / 4;
  out.write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() - from));
  out.close();
  EXPECT_EQ(fixture::outcome_of(seen_), "3000 records");
}

// A load fetches the file from the sftp server once: the table list reads only the schema's
// pages.
TEST_F(Sshfs, ALoadFetchesTheFileOnceFromTheServer) {
  exec_sql(real_, fixture::devices("a", 20000) + fixture::devices("b", 20000));
  const std::uint64_t size = std::filesystem::file_size(real_);
  ASSERT_EQ(fixture::outcome_of(seen_), "40000 records");
  const pid_t server = sftp_server();
  ASSERT_GT(server, 0) << "no sftp server below sshfs";
  const std::uint64_t before = fixture::bytes_read_by(server);
  ASSERT_EQ(fixture::outcome_of(seen_), "40000 records");
  const std::uint64_t fetched = fixture::bytes_read_by(server) - before;
  EXPECT_GE(fetched, size) << "the load was served from a cache, not the server";
  // The file once for the records, and a few pages for the table list and the looks at the
  // header.
  EXPECT_LE(fetched, size + (256 << 10)) << "of a file of " << size << " bytes";
}

// A writer moves records into a new table on the server between the two calls of a load:
// the load stops naming the new table, and never shows the records of two states.
TEST_F(Sshfs, RecordsMovedToANewTableBetweenTheCallsStopTheLoad) {
  exec_sql(real_, fixture::devices("a", 10) + fixture::devices("b", 10));
  const auto tables = get_tables(seen_);
  exec_sql(real_, "BEGIN;" + fixture::create_device_table("c") +
                      "INSERT INTO c SELECT * FROM b WHERE rowid % 2; DELETE FROM b WHERE "
                      "rowid % 2; COMMIT;");
  EXPECT_THAT(fixture::stop_message([&] { get_data(seen_, tables); }),
              HasSubstr("its tables changed after they were listed ('c' came)"));
}

// The sftp server ends in the middle of a load; sshfs then ends with its connection, and the
// load says so rather than that the file is missing or damaged.
TEST_F(Sshfs, AServerThatEndsMidLoadNamesTheLostConnection) {
  exec_sql(real_, fixture::devices("a", 3000));
  struct Cut {
    pid_t server;
    std::string mount;
    bool done = false;
  } cut{sftp_server(), mount_};
  ASSERT_GT(cut.server, 0) << "no sftp server below sshfs";
  detail::set_test_action(
      [](detail::TestPoint point, void* context) {
        auto* cut = static_cast<Cut*>(context);
        if (point != detail::TestPoint::read_before_proof || cut->done) {
          return;
        }
        cut->done = true;
        kill(cut->server, SIGKILL);
        wait_for([&] { return !mounted(cut->mount); });
      },
      &cut);
  const std::string stop = fixture::stop_message([&] { get_tables(seen_); });
  detail::set_test_action(nullptr, nullptr);
  EXPECT_TRUE(cut.done);
  EXPECT_THAT(stop, HasSubstr("the connection to the share it lies on is gone"));
}

} // namespace
} // namespace varnel
