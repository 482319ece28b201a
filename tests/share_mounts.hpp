#pragma once

// Shares mounted on this machine: real shares, mounted as a school's desktops mount them (sshfs
// over ssh to sshd, GVFS's smb backend with its FUSE bridge over SMB to smbd, and the kernel's
// own CIFS and NFS clients), whose caches and errors are what loads meet on a school's network;
// and bindfs, the plainest FUSE mount of a local folder, whose process a test may stop. Each
// needs root; the FUSE mounts /dev/fuse, the kernel's clients a kernel that has them.

#include "inventory_fixture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace varnel::fixture {

// Whether `name` is a command on the PATH.
bool command_exists(const std::string& name);
// Runs `command` in the shell; whether it succeeded.
bool run(const std::string& command);
// Whether an SMB server listens on `address`, port 445.
bool smb_listens(const std::string& address);
// Writes `config`, for an smbd of a test's own on `interfaces` (port 445), keeping its state in
// `state`, that shares `share` as "share" with guests, who act as root.
void write_smb_conf(const std::string& config, const std::string& interfaces,
                    const std::string& state, const std::string& share);
// What the file servers of the smbd with configuration file `config` have read so far.
std::uint64_t bytes_read_by_smbd(const std::string& config);

// A folder of a server, mounted on this machine; unmounted, and its server ended, when the
// object goes.
class ShareMount {
public:
  ShareMount() = default;
  virtual ~ShareMount() = default;
  ShareMount(const ShareMount&) = delete;
  ShareMount& operator=(const ShareMount&) = delete;

  // The server's own folder, and the same folder as the mount shows it.
  const std::string& server_folder() const { return server_folder_; }
  const std::string& mounted_folder() const { return mounted_folder_; }

  // Every byte the server's processes for this mount have read so far.
  virtual std::uint64_t bytes_served() const = 0;

  // Ends the server at once, as a crash would, and waits until the mount can tell.
  virtual void end_server() = 0;

protected:
  std::string server_folder_;
  std::string mounted_folder_;
};

// bindfs of a folder of this machine: like GVFS's and sshfs, it does not pass locks on to the
// file behind it. Its "server" is the bindfs process itself.
class BindfsMount : public ShareMount {
public:
  static std::optional<std::string> missing();
  std::optional<std::string> mount(const TempDir& dir);
  ~BindfsMount() override;

  std::uint64_t bytes_served() const override;
  void end_server() override;
  // The file system's process, which a test may stop and let go on.
  pid_t pid() const;

private:
  std::optional<Background> bindfs_;
};

// sshfs over an ssh connection to an sshd of its own, which speaks on ssh's standard input and
// output: no port, no network.
class SshfsMount : public ShareMount {
public:
  // What this machine lacks for the mount, or nothing.
  static std::optional<std::string> missing();
  // Mounts a new folder of `dir`; what failed, or nothing.
  std::optional<std::string> mount(const TempDir& dir);
  ~SshfsMount() override;

  std::uint64_t bytes_served() const override;
  void end_server() override;

private:
  // The sftp server of this mount, below the sshd of its own configuration; or 0.
  pid_t sftp_server() const;

  std::string config_;
  std::optional<Background> sshfs_;
};

// A Samba share through GVFS, as a GNOME or Xfce desktop opens it: GVFS's daemons on a session
// bus of their own, the share mounted as a guest. smbd runs in a network namespace of its own,
// behind a veth link that can be throttled as a school's network is.
class SambaMount : public ShareMount {
public:
  static std::optional<std::string> missing();
  std::optional<std::string> mount(const TempDir& dir);
  ~SambaMount() override;

  std::uint64_t bytes_served() const override;
  void end_server() override;

  // Lets the server send at most `rate` (as tc says it: "8mbit") to this machine.
  bool throttle(const std::string& rate) const;

private:
  std::string netns_;
  std::string link_;
  std::string server_address_;
  std::string config_;
  std::string bridge_; // where GVFS's FUSE bridge is mounted
  bool network_made_ = false;
  std::optional<Background> smbd_;
  std::optional<Background> gvfs_;
};

// The kernel's own clients, as pam_mount and autofs mount a school server's folders: a Samba
// server's share through cifs (SMB 3.1.1), and a knfsd export through nfs (4.2), each with the
// client's default caching. Server and client are on this machine, over loopback; this
// machine's kernel must have the clients and knfsd, as the suite's guest has (tests/guest/).
class CifsMount : public ShareMount {
public:
  // `options` go after the client's defaults.
  explicit CifsMount(std::string options = {}) : options_(std::move(options)) {}
  static std::optional<std::string> missing();
  std::optional<std::string> mount(const TempDir& dir);
  ~CifsMount() override;

  std::uint64_t bytes_served() const override;
  void end_server() override;

  // The same share as a colleague's desktop mounts it, a second client of the server (its own
  // connection), with the byte-range locks kept on that desktop, as SQLite's rollback mode over
  // CIFS needs: where a colleague's program writes the inventory.
  const std::string& colleague_folder() const { return colleague_folder_; }

private:
  std::string options_;
  std::string config_;
  std::string colleague_folder_;
  bool mounted_ = false;
  bool colleague_mounted_ = false;
  std::optional<Background> smbd_;
};

// A CIFS mount that keeps the handle of a file closed on it for 3 s, not the default second.
class CifsMountKeepingHandles : public CifsMount {
public:
  CifsMountKeepingHandles() : CifsMount(",closetimeo=3") {}
};

class NfsMount : public ShareMount {
public:
  static std::optional<std::string> missing();
  std::optional<std::string> mount(const TempDir& dir);
  ~NfsMount() override;

  std::uint64_t bytes_served() const override;
  void end_server() override;

private:
  bool exported_ = false;
  bool mounted_ = false;
  std::optional<Background> mountd_;
};

} // namespace varnel::fixture
