#include "storage/write_access.hpp"

#include <acl/libacl.h>
#include <algorithm>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/acl.h>

namespace varnel::detail {
namespace {

struct AclFree {
  void operator()(void* object) const noexcept { acl_free(object); }
};

// Whether `entry` grants writing.
bool entry_writes(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

// The user or group an ACL_USER or ACL_GROUP entry names.
std::optional<id_t> entry_id(acl_entry_t entry) {
  const std::unique_ptr<void, AclFree> id(acl_get_qualifier(entry));
  if (!id) {
    return std::nullopt;
  }
  return *static_cast<const id_t*>(id.get());
}

} // namespace

bool may_write(int file_fd, const struct stat& file, uid_t uid, const std::vector<gid_t>& groups) {
  if (uid == 0) {
    return true;
  }
  // Without an ACL of its own the file's mode is its ACL, which acl_get_fd gives as such.
  const std::unique_ptr<void, AclFree> acl(file_fd >= 0 ? acl_get_fd(file_fd) : nullptr);
  if (!acl) {
    const bool in_group = std::find(groups.begin(), groups.end(), file.st_gid) != groups.end();
    const mode_t bit = uid == file.st_uid ? S_IWUSR : in_group ? S_IWGRP : S_IWOTH;
    return (file.st_mode & bit) != 0;
  }
  std::optional<bool> named_user;
  bool mask_writes = true, group_matched = false, group_writes = false, other_writes = false;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;
       acl_get_entry(static_cast<acl_t>(acl.get()), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) {
      return false;
    }
    const bool writes = entry_writes(entry);
    const auto in_groups = [&](gid_t gid) {
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    };
    switch (tag) {
    case ACL_USER_OBJ:
      if (uid == file.st_uid) {
        return writes; // the owner's entry alone decides, unmasked
      }
      break;
    case ACL_USER:
      if (entry_id(entry) == uid) {
        named_user = writes;
      }
      break;
    case ACL_GROUP_OBJ:
    case ACL_GROUP:
      if (in_groups(tag == ACL_GROUP_OBJ
                        ? file.st_gid
                        : static_cast<gid_t>(entry_id(entry).value_or(static_cast<id_t>(-1))))) {
        group_matched = true;
        group_writes = group_writes || writes;
      }
      break;
    case ACL_MASK:
      mask_writes = writes;
      break;
    case ACL_OTHER:
      other_writes = writes;
      break;
    default:
      break;
    }
  }
  // Then a named user, then the group class, each masked; other only for one in no group of it.
  if (named_user) {
    return *named_user && mask_writes;
  }
  if (group_matched) {
    return group_writes && mask_writes;
  }
  return other_writes;
}

bool named_read_only(int file_fd, uid_t uid) {
  const std::unique_ptr<void, AclFree> acl(file_fd >= 0 ? acl_get_fd(file_fd) : nullptr);
  if (!acl) {
    return false;
  }
  std::optional<bool> named_writes;
  bool mask_writes = true;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;
       acl_get_entry(static_cast<acl_t>(acl.get()), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) {
      return true; // an ACL that cannot be read grants nothing
    }
    if (tag == ACL_USER && entry_id(entry) == uid) {
      named_writes = entry_writes(entry);
    } else if (tag == ACL_MASK) {
      mask_writes = entry_writes(entry);
    }
  }
  return named_writes && !(*named_writes && mask_writes);
}

std::vector<gid_t> writer_groups(const struct stat& companion, const struct stat& folder) {
  std::vector<gid_t> groups;
  // A file takes the group its writer ran with, unless a setgid folder gave it the folder's.
  if (!((folder.st_mode & S_ISGID) != 0 && companion.st_gid == folder.st_gid)) {
    groups.push_back(companion.st_gid);
  }
  const passwd* user = getpwuid(companion.st_uid);
  if (user == nullptr) {
    return groups;
  }
  int count = 32;
  std::vector<gid_t> listed;
  do {
    listed.resize(static_cast<std::size_t>(count));
  } while (getgrouplist(user->pw_name, user->pw_gid, listed.data(), &count) < 0 &&
           static_cast<std::size_t>(count) > listed.size());
  listed.resize(static_cast<std::size_t>(std::max(count, 0)));
  groups.insert(groups.end(), listed.begin(), listed.end());
  return groups;
}

} // namespace varnel::detail
