/*
 * Serves a temporary folder over SMB from an smbd in a network namespace of its own and mounts it
 * back through GVFS's FUSE bridge, so that a test works on a real network mount. mount() builds
 * the folders, the network, smbd and the GVFS session in that order, since each stage needs the
 * one before. The destructor takes down, in reverse, as much as was built. Counting, throttling
 * and ending the server use the members mount() fills, so they come after it.
 */
#include "share_mounts.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnel::fixture {

// The name goes into a shell line as it is, so pass a plain command name.
bool command_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null").c_str()) == 0;
}

// True when the shell exits with 0; in a chain of && the first failure skips the rest and makes
// the whole false.
bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

bool smb_listens(const std::string& address) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(445);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool listens = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  close(s);
  return listens;
}

std::optional<std::string> SambaMount::missing() {
  if (geteuid() != 0 || !command_exists("smbd") || !command_exists("gio") ||
      !command_exists("dbus-run-session") || !command_exists("ip") || !command_exists("tc") ||
      access("/usr/libexec/gvfsd-smb", X_OK) != 0 || access("/usr/libexec/gvfsd-fuse", X_OK) != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    return "needs root, smbd, GVFS with its smb backend and FUSE bridge, and iproute2";
  }
  return std::nullopt;
}

// Returns nullopt on success, otherwise the reason. After a failure the members already set tell
// the destructor what to undo.
std::optional<std::string> SambaMount::mount(const TempDir& dir) {
  server_folder_ = dir.file("share");
  config_ = dir.file("smb.conf");
  const std::string samba = dir.file("samba");
  const std::string runtime = dir.file("runtime");
  for (const std::string& folder : {server_folder_, samba, runtime}) {
    std::filesystem::create_directory(folder);
  }
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  bridge_ = runtime + "/gvfs";

  // A subnet of its own, so that a test run beside this one does not meet it.
  const int subnet = static_cast<int>(getpid() % 16384);
  const std::string prefix = "10.213." + std::to_string(subnet / 64) + ".";
  const std::string client_address = prefix + std::to_string(subnet % 64 * 4 + 1);
  server_address_ = prefix + std::to_string(subnet % 64 * 4 + 2);
  netns_ = "varnel-smb-" + std::to_string(getpid());
  link_ = "vs" + std::to_string(getpid());
  const std::string in_netns = "ip netns exec " + netns_ + " ";
  // Set before the link is made, so that a failure in the longer chain below still gets the
  // namespace deleted.
  network_made_ = run("ip netns add " + netns_);
  if (!network_made_ ||
      !run("ip link add " + link_ + "a type veth peer name " + link_ + "b && ip link set " + link_ +
           "b netns " + netns_ + " && ip addr add " + client_address + "/30 dev " + link_ +
           "a && ip link set " + link_ + "a up && " + in_netns + "ip addr add " + server_address_ +
           "/30 dev " + link_ + "b && " + in_netns + "ip link set " + link_ + "b up")) {
    return "could not make the test's network";
  }

  write_smb_conf(config_, server_address_, samba, server_folder_);
  const std::string config_option = "--configfile=" + config_;
  smbd_.emplace([&] {
    // In a session of its own: smbd signals its process group as it ends.
    setsid();
    // ip replaces itself with smbd, so the pid stays that of the session's leader and a kill of
    // the negative pid reaches smbd's children too.
    execlp("ip", "ip", "netns", "exec", netns_.c_str(), "smbd", "--foreground",
           "--no-process-group", config_option.c_str(), nullptr);
    _exit(127);
  });
  if (!smbd_->ready() || !wait_for([&] { return smb_listens(server_address_); })) {
    return "smbd did not listen";
  }

  mounted_folder_ = bridge_ + "/smb-share:server=" + server_address_ + ",share=share";
  // The bus ends when its command does, so the sleep keeps the session, and with it the mount,
  // alive.
  const std::string script =
      "gio mount -a 'smb://" + server_address_ + "/share' && exec sleep infinity";
  const std::string log = dir.file("gvfs.log");
  gvfs_.emplace([&] {
    setsid();
    // The bus starts GVFS's daemons in its own environment.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate lacks O_CLOEXEC's flag, so it outlives the exec and the log can explain a
    // failed mount.
    dup2(out, STDERR_FILENO);
    execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  });
  if (!gvfs_->ready() ||
      !wait_for([&] { return std::filesystem::is_directory(mounted_folder_); })) {
    return "GVFS did not mount the share: " + read_file_bytes(log);
  }
  return std::nullopt;
}

SambaMount::~SambaMount() {
  if (gvfs_) {
    // Unmounted while its daemon still runs; killing that first would leave a dead mount point in
    // the temporary folder.
    unmount_fuse(bridge_);
    kill(-gvfs_->pid(), SIGKILL);
    gvfs_.reset();
  }
  if (smbd_) {
    kill(-smbd_->pid(), SIGTERM);
    // The probe crosses the test's own link, so this wait must come before the network goes.
    wait_for([&] { return !smb_listens(server_address_); });
    smbd_.reset();
  }
  if (network_made_) {
    // The link goes with the namespace, unless something of the namespace's is left.
    run("ip netns del " + netns_ + "; ip link del " + link_ + "a 2>/dev/null; true");
  }
}

// All of smbd's state goes under one folder, apart from any Samba of the machine's own. Guest
// access matches the anonymous mount.
void write_smb_conf(const std::string& config, const std::string& interfaces,
                    const std::string& state, const std::string& share) {
  std::ofstream out(config);
  out << "[global]\nserver role = standalone server\nmap to guest = Bad User\n"
      << "interfaces = " << interfaces << "\nbind interfaces only = yes\n"
      << "smb ports = 445\npid directory = " << state << "\nlock directory = " << state
      << "\nstate directory = " << state << "\ncache directory = " << state
      << "\nprivate dir = " << state << "\nncalrpc dir = " << state << "/ncalrpc"
      << "\nlog file = " << state << "/log.%m\n"
      << "load printers = no\ndisable spoolss = yes\n"
      << "[share]\npath = " << share << "\nread only = no\nguest ok = yes\n"
      << "force user = root\n";
}

// The config path in the command line picks out this test's smbd among others. Processes that have
// exited drop out of the sum, so it can fall between calls.
std::uint64_t bytes_read_by_smbd(const std::string& config) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the file servers: smbd's housekeepers (cleanupd, notifyd) read their own databases
    // whenever a connection comes or goes.
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        read_file_bytes("/proc/" + name + "/comm") == "smbd\n" &&
        read_file_bytes("/proc/" + name + "/cmdline").find(config) != std::string::npos) {
      bytes += bytes_read_by(std::stoi(name));
    }
  }
  return bytes;
}

std::uint64_t SambaMount::bytes_served() const {
  return bytes_read_by_smbd(config_);
}

// SIGKILL gives smbd no chance to close its connections. smbd_ stays set, so the destructor still
// does its part.
void SambaMount::end_server() {
  if (smbd_) {
    kill(-smbd_->pid(), SIGKILL);
  }
}

// Shapes the server's end of the link: what the server sends is slowed, not what it receives. A
// second call fails, as the root qdisc is already there.
bool SambaMount::throttle(const std::string& rate) const {
  return run("ip netns exec " + netns_ + " tc qdisc add dev " + link_ + "b root tbf rate " + rate +
             " burst 32kbit latency 1s");
}

} // namespace varnel::fixture
