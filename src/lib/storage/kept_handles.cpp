#include "storage/kept_handles.hpp"

#include <charconv>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace varnel::detail {
namespace {

// The client's work that closes a kept handle runs a little after the handle's time is up.
constexpr std::chrono::milliseconds kLetGoWithin{250};

} // namespace

bool cifs_kind(decltype(statfs::f_type) kind) {
  return kind == SMB2_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC;
}

std::chrono::milliseconds closed_handle_kept_for(dev_t device) {
  constexpr std::chrono::seconds kClientDefault{1};
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root point options [tags] - kind source super-options"
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    const std::size_t separator = line.find(" - ");
    if (numbers != wanted || separator == std::string::npos) {
      continue;
    }
    std::istringstream tail(line.substr(separator + 3));
    std::string kind, source, options;
    tail >> kind >> source >> options;
    const std::string option = "closetimeo=";
    for (std::size_t at = 0; at < options.size();) {
      const std::size_t end = std::min(options.find(',', at), options.size());
      if (options.compare(at, option.size(), option) == 0) {
        long seconds = 0;
        const char* first = options.data() + at + option.size();
        if (std::from_chars(first, options.data() + end, seconds).ec == std::errc{}) {
          return std::chrono::seconds(seconds);
        }
      }
      at = end + 1;
    }
    return kClientDefault;
  }
  return kClientDefault;
}

std::chrono::milliseconds until_kept_handle_goes(const std::string& path) {
  struct statfs mount {};
  struct stat file {};
  if (statfs(path.c_str(), &mount) != 0 || !cifs_kind(mount.f_type) ||
      stat(path.c_str(), &file) != 0) {
    return {};
  }
  return closed_handle_kept_for(file.st_dev) + kLetGoWithin;
}

} // namespace varnel::detail
