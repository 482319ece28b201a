#include "storage/kept_handles.hpp"

#include <charconv>
#include <libmount.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace varnel::detail {
namespace {

// The client's work that closes a kept handle runs a little after the handle's time is up.
constexpr std::chrono::milliseconds kLetGoWithin{250};

} // namespace

bool cifs_kind(decltype(statfs::f_type) kind) {
  return kind == SMB2_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC;
}

std::chrono::milliseconds closed_handle_kept_for(dev_t device) {
  constexpr std::chrono::seconds kClientDefault{1};
  struct TableUnref {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
  };
  const std::unique_ptr<libmnt_table, TableUnref> mounts(mnt_new_table());
  if (!mounts || mnt_table_parse_file(mounts.get(), "/proc/self/mountinfo") != 0) {
    return kClientDefault;
  }
  libmnt_fs* mount = mnt_table_find_devno(mounts.get(), device, MNT_ITER_BACKWARD);
  char* value = nullptr;
  std::size_t size = 0;
  long seconds = 0;
  if (mount == nullptr || mnt_fs_get_option(mount, "closetimeo", &value, &size) != 0 ||
      std::from_chars(value, value + size, seconds).ec != std::errc{}) {
    return kClientDefault;
  }
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds until_kept_handle_goes(const std::string& path) {
  struct statfs mount {};
  struct stat file {};
  if (statfs(path.c_str(), &mount) != 0 || !cifs_kind(mount.f_type) ||
      stat(path.c_str(), &file) != 0) {
    return {};
  }
  return closed_handle_kept_for(file.st_dev) + kLetGoWithin;
}

} // namespace varnel::detail
