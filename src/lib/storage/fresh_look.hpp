#pragma once

// Looks at the checked inventory that ask the storage itself, never a cache of it.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "base/stop_words.hpp"
#include "storage/database_header.hpp"
#include "storage/inventory_file.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace varnel::detail {

// A FUSE mount (a share) would otherwise answer from the size and the pages it kept from an
// earlier look. There the checked file is read without read-ahead (see read_exactly): every
// read fetches what it asks for and no more, so that no fetch is left in flight to fill the
// cache later with what the storage held before. Each look that fails stops, as part of `task`, as
// a read the system refused, where the share's mount no longer answers as its lost connection, or,
// where another file took the place of the one looked at, as a change, which the load looks again
// at.

// Stops with the words for `error`, met reading `file` while doing `task`.
[[noreturn]] void read_failed(const InventoryFile& file, int error,
                              const Task& task = {Doing::opening, {}});

// Stops where the share the file lies on no longer answers at all.
void confirm_share_answers(const InventoryFile& file, const Task& task);

// What the storage says now of the file open on `fd`, into `status`: on a share never the
// kernel's cache of it, which may still describe a file that another took the place of since.
// 0, or the errno of the look.
int status_now(const InventoryFile& file, int fd, struct stat& status);

// Lets the next looks at names in the file's folder ask the storage: an NFS client keeps what it
// last saw of them for a while, that a name was not there included (a -wal that came since),
// until the folder's attributes say it changed.
void folder_now(const InventoryFile& file);

// The names in the file's folder that begin with the file's own name, as the server lists them
// now; nothing where the file's mount is no CIFS mount, or where the folder cannot be listed.
// The listing opens no file on the server, so a writer on another machine may delete one
// meanwhile. It drops what the CIFS client kept of those names (that a name was absent, a file
// that another took the place of while it held its lease), and the client takes what it says of
// each file for its next look at the name, which then asks the server nothing.
std::optional<std::set<std::string>> names_now(const InventoryFile& file);

// What the storage says now of the file at `path` (in the inventory's folder), by its name alone,
// into `status`: on a share never the client's cache, that the name was not there included (a
// CIFS client keeps that a second, whatever the folder's attributes say). Where the folder was
// `listed_just_now` (names_now), the client's answer from that listing. 0, or the errno.
int status_by_name(const InventoryFile& file, const std::string& path, struct stat& status,
                   bool listed_just_now = false);

// Where the file's mount would keep the server's handle of a file after its close (CIFS keeps it
// for its closetimeo), has the close of `fd` reach the server at once: a handle still open there
// keeps a writer's delete of the file pending, and the writer's next create of the name fails.
void let_go_at_close(const InventoryFile& file, int fd);

// The file's size now.
std::uint64_t size_now(const InventoryFile& file, const Task& task = {Doing::opening, {}});

// Lets the next reads of the file ask the storage rather than the kernel's cache.
void forget_cached(const InventoryFile& file);

// Where locks cannot be trusted, makes the reads of the file open on `fd` fetch what they ask
// for and no more: no read-ahead is left in flight when a read returns.
void read_exactly(const InventoryFile& file, int fd);

// The file's header, as the next read of the file gets it.
std::string header_now(const InventoryFile& file, const Task& task = {Doing::opening, {}});

// The header once more from the storage itself, fetching only its page: a look, not another
// reading of the file.
std::string header_again(const InventoryFile& file, const Task& task = {Doing::opening, {}});

// The size now of a companion of the file, open on `fd`, whose next reads ask the storage.
std::uint64_t companion_size_now(const InventoryFile& file, int fd);

// How far the file falls short of what its header says now, if it does.
std::optional<Shortfall> shortfall_now(const InventoryFile& file, const Task& task);

} // namespace varnel::detail
