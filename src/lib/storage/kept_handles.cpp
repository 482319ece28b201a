#include "storage/kept_handles.hpp"

#include "storage/inventory_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <libmount.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace varnel::detail {
namespace {

// The client's work that closes a kept handle runs a little after the handle's time is up.
constexpr std::chrono::milliseconds kLetGoWithin{250};

// Hands `use` the mount of the file system of `device` as this process's mount table shows it,
// or nothing where the table cannot be read or shows no such mount.
template <typename Use> auto with_mount_of(dev_t device, Use&& use) {
  struct TableUnref {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
  };
  const std::unique_ptr<libmnt_table, TableUnref> mounts(mnt_new_table());
  libmnt_fs* mount = nullptr;
  if (mounts && mnt_table_parse_file(mounts.get(), "/proc/self/mountinfo") == 0) {
    mount = mnt_table_find_devno(mounts.get(), device, MNT_ITER_BACKWARD);
  }
  return use(mount);
}

} // namespace

bool cifs_kind(decltype(statfs::f_type) kind) {
  return kind == SMB2_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC;
}

bool cifs_mounted(dev_t device) {
  // A file system on a block device is no network mount: its table need not be read.
  if (major(device) != 0) {
    return false;
  }
  return with_mount_of(device, [](libmnt_fs* mount) {
    const char* type = mount != nullptr ? mnt_fs_get_fstype(mount) : nullptr;
    return type != nullptr && (std::strcmp(type, "cifs") == 0 || std::strcmp(type, "smb3") == 0);
  });
}

std::chrono::milliseconds closed_handle_kept_for(dev_t device) {
  return with_mount_of(device, [](libmnt_fs* mount) -> std::chrono::milliseconds {
    constexpr std::chrono::seconds kClientDefault{1};
    char* value = nullptr;
    std::size_t size = 0;
    long seconds = 0;
    if (mount == nullptr || mnt_fs_get_option(mount, "closetimeo", &value, &size) != 0 ||
        std::from_chars(value, value + size, seconds).ec != std::errc{}) {
      return kClientDefault;
    }
    return std::chrono::seconds(seconds);
  });
}

bool kept_lease_refused(int error, const std::string& path) {
  // The server answers STATUS_INVALID_PARAMETER for a lease it holds for another file.
  struct stat folder {};
  return error == EINVAL && stat(folder_of(path).c_str(), &folder) == 0 &&
         cifs_mounted(folder.st_dev);
}

std::chrono::milliseconds until_kept_handle_goes(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || !cifs_mounted(file.st_dev)) {
    return {};
  }
  return closed_handle_kept_for(file.st_dev) + kLetGoWithin;
}

} // namespace varnel::detail
