// The kernel's own share clients: a Samba share through cifs, a knfsd export through nfs.
#include "share_mounts.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
#include <sys/statfs.h>
#include <unistd.h>

namespace varnel::fixture {
namespace {

// Whether this kernel has the file system `kind`, as /proc/filesystems lists it.
bool kernel_has(const std::string& kind) {
  std::ifstream listed("/proc/filesystems");
  std::string line;
  while (std::getline(listed, line)) {
    if (line.size() > kind.size() &&
        line.compare(line.size() - kind.size(), kind.size(), kind) == 0 &&
        line[line.size() - kind.size() - 1] == '\t') {
      return true;
    }
  }
  return false;
}

bool mounted_as(const std::string& folder, decltype(statfs::f_type) kind) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == kind;
}

std::string in_quotes(const std::string& text) {
  return "'" + text + "'";
}

} // namespace

std::optional<std::string> CifsMount::missing() {
  if (geteuid() != 0 || !kernel_has("cifs") || !command_exists("smbd") ||
      !command_exists("mount.cifs")) {
    return "needs root, smbd, mount.cifs and a kernel with the cifs client (the suite runs these "
           "in a guest: the test reader-kernel-shares)";
  }
  return std::nullopt;
}

std::optional<std::string> CifsMount::mount(const TempDir& dir) {
  server_folder_ = dir.file("share");
  mounted_folder_ = dir.file("mount");
  colleague_folder_ = dir.file("colleague");
  config_ = dir.file("smb.conf");
  const std::string samba = dir.file("samba");
  for (const std::string& folder : {server_folder_, mounted_folder_, colleague_folder_, samba}) {
    std::filesystem::create_directory(folder);
  }
  write_smb_conf(config_, "lo", samba, server_folder_);
  const std::string config_option = "--configfile=" + config_;
  const std::string log_option = "--log-basename=" + samba;
  smbd_.emplace([&] {
    setsid(); // smbd signals its process group as it ends
    execlp("smbd", "smbd", "--foreground", "--no-process-group", log_option.c_str(),
           config_option.c_str(), nullptr);
    _exit(127);
  });
  if (!smbd_->ready() || !wait_for([] { return smb_listens("127.0.0.1"); })) {
    return "smbd did not listen";
  }
  // As pam_mount mounts a share: the client's defaults (cache=strict, actimeo=1).
  mounted_ = run("mount -t cifs //127.0.0.1/share " + in_quotes(mounted_folder_) +
                 " -o guest,vers=3.1.1" + options_);
  if (!mounted_ || !mounted_as(mounted_folder_, SMB2_SUPER_MAGIC)) {
    return "mount.cifs did not mount the share";
  }
  colleague_mounted_ = run("mount -t cifs //127.0.0.1/share " + in_quotes(colleague_folder_) +
                           " -o guest,vers=3.1.1,nosharesock,nobrl");
  if (!colleague_mounted_ || !mounted_as(colleague_folder_, SMB2_SUPER_MAGIC)) {
    return "mount.cifs did not mount the share a second time";
  }
  return std::nullopt;
}

CifsMount::~CifsMount() {
  if (colleague_mounted_) {
    run("umount -f -l " + in_quotes(colleague_folder_) + " 2>/dev/null");
  }
  if (mounted_) {
    run("umount -f -l " + in_quotes(mounted_folder_) + " 2>/dev/null");
  }
  if (smbd_) {
    kill(-smbd_->pid(), SIGKILL);
    wait_for([] { return !smb_listens("127.0.0.1"); });
  }
}

std::uint64_t CifsMount::bytes_served() const {
  return bytes_read_by_smbd(config_);
}

void CifsMount::end_server() {
  if (smbd_) {
    kill(-smbd_->pid(), SIGKILL);
  }
  wait_for([] { return !smb_listens("127.0.0.1"); });
}

std::optional<std::string> NfsMount::missing() {
  if (geteuid() != 0 || !kernel_has("nfs4") || !kernel_has("nfsd") || !command_exists("rpc.nfsd") ||
      !command_exists("rpc.mountd") || !command_exists("exportfs") ||
      !command_exists("mount.nfs4")) {
    return "needs root, knfsd with nfs-kernel-server's tools and a kernel with the nfs client "
           "(the suite runs these in a guest: the test reader-kernel-shares)";
  }
  return std::nullopt;
}

std::optional<std::string> NfsMount::mount(const TempDir& dir) {
  server_folder_ = dir.file("share");
  mounted_folder_ = dir.file("mount");
  for (const std::string& folder : {server_folder_, mounted_folder_}) {
    std::filesystem::create_directory(folder);
  }
  // knfsd's own state: its file system, and the export tables its tools keep.
  if (!run("mountpoint -q /proc/fs/nfsd || mount -t nfsd nfsd /proc/fs/nfsd") ||
      !run("mkdir -p /var/lib/nfs/v4recovery && touch /var/lib/nfs/etab /var/lib/nfs/rmtab")) {
    return "knfsd's file system did not mount";
  }
  // The folder as the root of the server's NFSv4 tree; a school's server exports its disks.
  exported_ = run("exportfs -o rw,no_root_squash,fsid=0,insecure,no_subtree_check 127.0.0.1:" +
                  in_quotes(server_folder_));
  if (!exported_) {
    return "exportfs did not export the folder";
  }
  const std::string mountd_log = dir.file("mountd.log");
  mountd_.emplace([&] {
    setsid();
    // It says at length that it registers no NFSv3 service: there is no rpcbind.
    const int out = open(mountd_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDERR_FILENO);
    execlp("rpc.mountd", "rpc.mountd", "--foreground", "--no-nfs-version", "2", "--no-nfs-version",
           "3", nullptr);
    _exit(127);
  });
  if (!mountd_->ready() || !run("rpc.nfsd --no-nfs-version 3 8")) {
    return "knfsd did not start";
  }
  // A fresh knfsd holds every open for its grace period (90 s), for clients that had files
  // open before it started to reclaim them; this one had none.
  if (!run("echo Y > /proc/fs/nfsd/v4_end_grace")) {
    return "knfsd's grace period did not end";
  }
  // As autofs mounts a home folder: the client's defaults (hard, close-to-open, actimeo up
  // to 60 s).
  mounted_ = wait_for([&] {
    return run("mount -t nfs4 -o vers=4.2 127.0.0.1:/ " + in_quotes(mounted_folder_) +
               " 2>/dev/null");
  });
  if (!mounted_ || !mounted_as(mounted_folder_, NFS_SUPER_MAGIC)) {
    return "mount.nfs4 did not mount the export";
  }
  return std::nullopt;
}

NfsMount::~NfsMount() {
  if (mounted_) {
    run("umount -f -l " + in_quotes(mounted_folder_) + " 2>/dev/null");
  }
  run("rpc.nfsd 0");
  if (exported_) {
    run("exportfs -u 127.0.0.1:" + in_quotes(server_folder_) + " 2>/dev/null");
  }
  if (mountd_) {
    kill(-mountd_->pid(), SIGKILL);
  }
}

std::uint64_t NfsMount::bytes_served() const {
  // knfsd counts what it read for its clients: "io <read> <written>".
  std::ifstream counts("/proc/net/rpc/nfsd");
  std::string line;
  while (std::getline(counts, line)) {
    if (line.rfind("io ", 0) == 0) {
      std::istringstream words(line.substr(3));
      std::uint64_t read = 0;
      words >> read;
      return read;
    }
  }
  return 0;
}

void NfsMount::end_server() {
  run("rpc.nfsd 0");
}

} // namespace varnel::fixture
