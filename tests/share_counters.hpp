#pragma once

// What the kernel's share clients say they asked their servers: CIFS's and NFS's own counters.

#include <cstdint>
#include <map>
#include <string>

namespace varnel::fixture {

// Requests a client sent, by kind, and the bytes its reads brought.
struct ClientCounts {
  std::map<std::string, std::uint64_t> requests; // by the client's name for the kind
  std::uint64_t bytes_read = 0;

  std::uint64_t total() const;
  std::uint64_t of(const std::string& kind) const;
};

// Drops what this machine keeps of files, names and their attributes, so that the next reader of a
// share asks its server for them.
void drop_client_caches();

// What was sent between `before` and `after`.
ClientCounts operator-(const ClientCounts& after, const ClientCounts& before);

// Every CIFS mount of this machine together, from /proc/fs/cifs/Stats: "Creates", "Reads",
// "QueryInfos" and the rest.
ClientCounts cifs_counts();

// The NFS mount at `mounted_folder`, from /proc/self/mountstats: "OPEN", "READ", "GETATTR" and
// the rest.
ClientCounts nfs_counts(const std::string& mounted_folder);

} // namespace varnel::fixture
