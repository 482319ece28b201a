// Who may write the inventory, as the reader judges it for the owner of a file beside it,
// compared with the kernel's own answer for made-up users.
#include "inventory_fixture.hpp"
#include "storage/write_access.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace varnel::detail {
namespace {

// Users and groups with no entry in /etc/passwd or /etc/group.
constexpr uid_t kOwner = 4100, kColleague = 4101, kStranger = 4102, kCarol = 4103;
constexpr gid_t kOwnerGroup = 4600, kStaff = 4500;
constexpr uid_t kListedUser = 5300; // one of many named in a long ACL

struct User {
  const char* name;
  uid_t uid;
  std::vector<gid_t> groups; // the first is the primary group
};

const User kUsers[] = {
    {"root", 0, {0}},
    {"the owner", kOwner, {kOwnerGroup}},
    {"the owner, in staff", kOwner, {kOwnerGroup, kStaff}},
    {"a colleague in staff", kColleague, {kColleague, kStaff}},
    {"carol in staff", kCarol, {kCarol, kStaff}},
    {"a stranger", kStranger, {kStranger}},
    {"a user the long ACL names", kListedUser, {kListedUser}},
};

// What the kernel says: whether `user` may open `path` for writing.
bool kernel_lets_write(const User& user, const std::string& path) {
  std::string groups;
  for (std::size_t i = 1; i < user.groups.size(); ++i) {
    groups += (groups.empty() ? "" : ",") + std::to_string(user.groups[i]);
  }
  const std::string command =
      "setpriv --reuid=" + std::to_string(user.uid) +
      " --regid=" + std::to_string(user.groups.front()) +
      (groups.empty() ? std::string(" --clear-groups") : " --groups=" + groups) + " test -w '" +
      path + "'";
  return std::system(command.c_str()) == 0;
}

std::string many_named_users(int count) {
  std::string entries;
  for (int i = 0; i < count; ++i) {
    entries +=
        (i ? "," : "") + std::string("u:") + std::to_string(kListedUser - count / 2 + i) + ":rw";
  }
  return entries;
}

TEST(WriteAccess, JudgedAsTheKernelJudgesIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as other users";
  }
  struct Shape {
    const char* name;
    gid_t group;
    mode_t mode;
    std::string acl; // setfacl's entries, empty for none
  };
  // tmpfs takes ACLs longer than the 4 KiB a block of ext4 holds.
  struct statfs shm {};
  const bool on_tmpfs = statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC;
  if (on_tmpfs) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
  const Shape shapes[] = {
      {"mode bits only", kStaff, 0664, ""},
      {"writable by all", kStaff, 0666, ""},
      {"owner may only read, the group may write", kOwnerGroup, 0464, ""},
      {"other may write, a group the user holds may not", kStaff, 0646, ""},
      {"a named group, held as a supplementary group", kOwnerGroup, 0644, "g:4500:rw"},
      {"hundreds of entries, a named user among them", kOwnerGroup, 0644,
       many_named_users(on_tmpfs ? 520 : 300)},
      {"a named user's entry decides before his group's", kOwnerGroup, 0640, "u:4103:r,g:4500:rw"},
      {"the owning group masked to read", kStaff, 0664, "g::r,m::rw"},
      {"the owning group may read, the mask may write", kStaff, 0644, "g::r,m::rw"},
      {"a named user masked", kOwnerGroup, 0644, "u:4102:rw,m::r"},
      {"a named group masked", kOwnerGroup, 0644, "g:4500:rw,m::r"},
      {"a named group may only read, other may write", kOwnerGroup, 0646, "g:4500:r"},
      {"a named user may write, other may not", kOwnerGroup, 0640, "u:4102:rw"},
  };
  fixture::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string path = dir.file("inventar.sqlite");
  for (const Shape& shape : shapes) {
    std::filesystem::remove(path);
    std::ofstream(path) << "x";
    ASSERT_EQ(chown(path.c_str(), kOwner, shape.group), 0);
    ASSERT_EQ(chmod(path.c_str(), shape.mode), 0);
    if (!shape.acl.empty()) {
      ASSERT_EQ(std::system(("setfacl -m " + shape.acl + " '" + path + "'").c_str()), 0)
          << shape.name;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    for (const User& user : kUsers) {
      EXPECT_EQ(may_write(fd, status, user.uid, user.groups), kernel_lets_write(user, path))
          << shape.name << ", " << user.name;
    }
    close(fd);
  }
}

// A file's group is a group its writer ran with, unless a setgid folder gave it the folder's:
// then only the groups the user database lists for him count.
TEST(WriteAccess, ACompanionsGroupCountsUnlessASetgidFolderGaveIt) {
  struct stat companion {};
  companion.st_uid = kStranger;
  companion.st_gid = kStaff;
  struct stat folder {};
  folder.st_gid = kStaff;
  folder.st_mode = S_IFDIR | 0775;
  EXPECT_EQ(writer_groups(companion, folder), std::vector<gid_t>{kStaff});
  folder.st_mode |= S_ISGID;
  EXPECT_TRUE(writer_groups(companion, folder).empty());
  companion.st_gid = kStranger; // a group the folder did not give
  EXPECT_EQ(writer_groups(companion, folder), std::vector<gid_t>{kStranger});
}

} // namespace
} // namespace varnel::detail
