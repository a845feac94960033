// The machine's resolver configuration (<root>/etc/resolv.conf): replaced while a DNS policy sends
// every name to given servers, and put back exactly as it was when the policy ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::platform {

class ResolverConfiguration {
 public:
  explicit ResolverConfiguration(const SystemPaths& paths);

  // The first time, keeps what is there (a file's bytes and mode, the link it is, or that there is
  // none) in the machine state, where it outlives a crash; then replaces the file atomically with
  // one that names only these servers, in order. No servers: kErrorInvalidParameter.
  uint32_t UseServers(std::span<const IpAddress> servers) const;
  // Puts the kept original back atomically and forgets it; nothing kept is success.
  uint32_t Restore() const;

  const std::filesystem::path& FilePath() const { return file_; }

 private:
  std::filesystem::path file_;      // <root>/etc/resolv.conf
  std::filesystem::path original_;  // the kept original (a file or a link)
  std::filesystem::path absent_;    // marks that there was no original
};

}  // namespace kivovpn::platform
