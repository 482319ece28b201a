// Reads the CIFS and NFS clients' counters of what they sent their servers.
#include "share_counters.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace varnel::fixture {

std::uint64_t ClientCounts::total() const {
  std::uint64_t sum = 0;
  for (const auto& [kind, count] : requests) {
    sum += count;
  }
  return sum;
}

std::uint64_t ClientCounts::of(const std::string& kind) const {
  const auto found = requests.find(kind);
  return found == requests.end() ? 0 : found->second;
}

void drop_client_caches() {
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

ClientCounts operator-(const ClientCounts& after, const ClientCounts& before) {
  ClientCounts sent;
  for (const auto& [kind, count] : after.requests) {
    if (const std::uint64_t more = count - before.of(kind); more != 0) {
      sent.requests[kind] = more;
    }
  }
  sent.bytes_read = after.bytes_read - before.bytes_read;
  return sent;
}

ClientCounts cifs_counts() {
  // "Creates: 21 total 0 failed" for each kind of request of each share; "OplockBreaks: 0 sent"
  // for the client's answers to its server's lease breaks. "Open files: 1 total" counts none.
  static const std::regex kRequests(R"(^(\w+): (\d+) (total|sent))");
  static const std::regex kBytes(R"(^Bytes read: (\d+))");
  ClientCounts counts;
  std::ifstream stats("/proc/fs/cifs/Stats");
  std::string line;
  std::smatch found;
  while (std::getline(stats, line)) {
    if (std::regex_search(line, found, kRequests)) {
      counts.requests[found[1]] += std::stoull(found[2]);
    } else if (std::regex_search(line, found, kBytes)) {
      counts.bytes_read += std::stoull(found[1]);
    }
  }
  return counts;
}

ClientCounts nfs_counts(const std::string& mounted_folder) {
  // "device 127.0.0.1:/ mounted on FOLDER with fstype nfs4 ...", then its lines: "bytes:" with the
  // bytes read from the server fifth, and one line for each kind, "READ: 54 54 0 ...", its count
  // first.
  static const std::regex kKind(R"(^\s+([A-Z_0-9]+): (\d+) )");
  ClientCounts counts;
  std::ifstream stats("/proc/self/mountstats");
  std::string line;
  std::smatch found;
  bool ours = false;
  while (std::getline(stats, line)) {
    if (line.rfind("device ", 0) == 0) {
      ours = line.find(" mounted on " + mounted_folder + " with fstype nfs") != std::string::npos;
    } else if (!ours) {
      continue;
    } else if (line.find("bytes:") != std::string::npos) {
      std::istringstream values(line.substr(line.find(':') + 1));
      std::uint64_t value = 0;
      for (int i = 0; i < 5 && values >> value; ++i) {
      }
      counts.bytes_read = value;
    } else if (std::regex_search(line, found, kKind)) {
      counts.requests[found[1]] += std::stoull(found[2]);
    }
  }
  return counts;
}

} // namespace varnel::fixture
