#pragma once

// What a CIFS mount keeps of a file closed on it: the server's handle, which it gives the next
// open of the same path for a while, whichever file is at that path on the server by then.
#ifndef VARNEL_INVENTORY_READER
#error "a private header of the inventory reader; include inventory.hpp"
#endif

#include <chrono>
#include <string>
#include <sys/statfs.h>
#include <sys/types.h>

namespace varnel::detail {

// Whether a file system of kind `kind` is a CIFS mount (SMB 1 to 3).
bool cifs_kind(decltype(statfs::f_type) kind);

// Whether the mount table names the file system of `device` a CIFS mount: known without a
// statfs, which a CIFS mount sends to its server.
bool cifs_mounted(dev_t device);

// The time for which the CIFS mount of `device` keeps a closed file's handle: its "closetimeo",
// the client's default of a second where the mount's options are not found.
std::chrono::milliseconds closed_handle_kept_for(dev_t device);

// Whether `error`, met opening `path`, is a CIFS server's refusal of the lease that the mount
// kept of a file closed at that path a moment ago, by another program of this machine, and
// offers for the next open of the path, whichever file is there on the server by then: the open
// succeeds once the mount let go of the handle it kept.
bool kept_lease_refused(int error, const std::string& path);

// How long an open of `path` that met another file there waits, with nothing of the path open,
// before it opens the path again: on a CIFS mount until the mount let go of the handle it kept
// of the file that was there; no time elsewhere.
std::chrono::milliseconds until_kept_handle_goes(const std::string& path);

} // namespace varnel::detail
