#pragma once

// Whether a user may write a file, as the kernel's ACL check decides it.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace varnel::detail {

// Whether user `uid`, holding `groups`, may write the file open on `file_fd` whose status is
// `file`, as the kernel decides it: root may; then the file's ACL (or its mode, which is its ACL
// when it has none) in POSIX.1e order: the owner entry, a named user entry, the group class
// (owning group and named groups, masked), other.
bool may_write(int file_fd, const struct stat& file, uid_t uid, const std::vector<gid_t>& groups);

// Whether the ACL of the file open on `file_fd` names user `uid` in an entry of his own that,
// masked, does not let him write: the owner meant him to read it only.
bool named_read_only(int file_fd, uid_t uid);

// The groups the owner of `companion` is known to hold: those the user database lists for him,
// and the companion's own group, which its writer ran with, unless a setgid folder (status
// `folder`) gave it the folder's group.
std::vector<gid_t> writer_groups(const struct stat& companion, const struct stat& folder);

} // namespace varnel::detail
