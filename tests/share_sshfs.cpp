/*
 * Mounts a new folder with sshfs through a private sshd, which ssh starts as its proxy command.
 * mount() makes the keys and the configuration first, because both ends need them as they start.
 * Later the sftp server is found by searching /proc for one with an ancestor whose command line
 * names this configuration; the byte count and end_server() both rest on that search.
 */
#include "share_mounts.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace varnel::fixture {
namespace {

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The parent of process `pid`, or 0.
pid_t parent_of(pid_t pid) {
  // If the process has gone, the line stays empty and the result is 0, which ends the walk in
  // sftp_server().
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold blanks; the state and the parent follow its end.
  const auto end = line.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  // For "42 (a) b) S 7" the last parenthesis leaves " S 7", so the parent is 7; the first would
  // have left " b) S 7".
  std::istringstream rest(line.substr(end + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The program process `pid` runs, as its command line names it.
std::string command_of(pid_t pid) {
  const std::string line = read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  // NUL bytes separate the arguments. Without one, find() gives npos and the whole text is kept,
  // even an empty one.
  return line.substr(0, line.find('\0'));
}

} // namespace

std::optional<std::string> SshfsMount::missing() {
  if (geteuid() != 0 || std::system("command -v sshfs ssh-keygen >/dev/null") != 0 ||
      access("/usr/sbin/sshd", X_OK) != 0 || access(kSftpServer, X_OK) != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    return "needs root, sshfs, sshd, its sftp server and /dev/fuse";
  }
  return std::nullopt;
}

std::optional<std::string> SshfsMount::mount(const TempDir& dir) {
  server_folder_ = dir.file("share");
  mounted_folder_ = dir.file("mount");
  config_ = dir.file("sshd_config");
  std::filesystem::create_directory(server_folder_);
  std::filesystem::create_directory(mounted_folder_);
  // Keys without a passphrase, so that nothing stops to ask: "host" identifies sshd, "user" logs
  // in.
  const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("host") +
                           "' && ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("user") + "'";
  if (std::system(keys.c_str()) != 0) {
    return "ssh-keygen failed";
  }
  std::filesystem::copy_file(dir.file("user.pub"), dir.file("authorized"));
  {
    std::ofstream config(config_);
    // StrictModes is off so that sshd does not refuse the key file over the permissions of the
    // folders above it.
    config << "HostKey " << dir.file("host") << "\nAuthorizedKeysFile " << dir.file("authorized")
           << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
              "StrictModes no\nUsePAM no\nSubsystem sftp "
           << kSftpServer << "\n";
  }
  // sshd's own empty folder for its unprivileged part.
  std::filesystem::create_directories("/run/sshd");
  // With -i sshd serves one connection on its standard input and output.
  const std::string proxy = "ProxyCommand=/usr/sbin/sshd -i -f " + config_;
  const std::string options =
      "IdentityFile=" + dir.file("user") + ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null";
  // The proxy command makes the connection, so the host name "share" need not resolve.
  const std::string remote = "share:" + server_folder_;
  sshfs_.emplace([&] {
    execlp("sshfs", "sshfs", "-f", "-o", proxy.c_str(), "-o", options.c_str(), remote.c_str(),
           mounted_folder_.c_str(), nullptr);
    _exit(127);
  });
  if (!sshfs_->ready() || !wait_for([&] { return fuse_mounted(mounted_folder_); })) {
    return "sshfs did not mount";
  }
  return std::nullopt;
}

SshfsMount::~SshfsMount() {
  if (sshfs_) {
    unmount_fuse(mounted_folder_);
  }
}

pid_t SshfsMount::sftp_server() const {
  // sshfs lets its ssh go, so sshfs is no ancestor of the server.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        command_of(std::stoi(name)) != kSftpServer) {
      continue;
    }
    // The walk ends at init, or at 0 when a process vanishes on the way. Another mount's server
    // gets that far without a match and is passed over.
    for (pid_t up = parent_of(std::stoi(name)); up > 1; up = parent_of(up)) {
      if (read_file_bytes("/proc/" + std::to_string(up) + "/cmdline").find(config_) !=
          std::string::npos) {
        return std::stoi(name);
      }
    }
  }
  return 0;
}

std::uint64_t SshfsMount::bytes_served() const {
  const pid_t server = sftp_server();
  return server > 0 ? bytes_read_by(server) : 0;
}

void SshfsMount::end_server() {
  const pid_t server = sftp_server();
  // kill() with pid 0 would signal the test's own process group, so a server that was not found
  // must not get there.
  if (server > 0) {
    kill(server, SIGKILL);
  }
  // sshfs ends with its connection.
  wait_for([&] { return !fuse_mounted(mounted_folder_); });
}

} // namespace varnel::fixture
