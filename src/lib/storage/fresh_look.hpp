#pragma once

// Private to the inventory reader: the shell sees only inventory.hpp.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include "storage/database_header.hpp"
#include "storage/inventory_file.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::detail {

// What the storage itself says of the checked file now: a FUSE mount (a share) would otherwise
// answer from the size and the pages it kept from an earlier look. Each look that fails stops
// as a read the system refused, or, where the share's mount no longer answers, as its lost
// connection.

// Stops with the words for `error`, met reading the file at `path`.
[[noreturn]] void read_failed(const std::string& path, const InventoryFile& file, int error);

// The file's size now.
std::uint64_t size_now(const std::string& path, const InventoryFile& file);

// Lets the next reads of the file ask the storage rather than the kernel's cache.
void forget_cached(const InventoryFile& file);

// The file's header, as the next read of the file gets it.
std::string header_now(const std::string& path, const InventoryFile& file);

// The header once more from the storage itself, fetching only its page: a look, not another
// reading of the file.
std::string header_again(const std::string& path, const InventoryFile& file);

// The size now of a companion of the file, open on `fd`, whose next reads ask the storage.
std::uint64_t companion_size_now(const std::string& path, const InventoryFile& file, int fd);

// How far the file falls short of what its header says now, if it does.
std::optional<Shortfall> shortfall_now(const std::string& path, const InventoryFile& file);

} // namespace varnel::detail
