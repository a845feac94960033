/*
 * Normalises the root and derives the locations that need more than joining a path. IsMachineRoot
 * decides between the real machine's answers and ones kept apart for a test root, so the
 * constructor must bring equal roots to one spelling first.
 */
#include "windows/runner/platform/core/system_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kivovpn::platform {

SystemPaths::SystemPaths(std::filesystem::path root) : root_(std::move(root)) {
  if (root_.empty() || !root_.is_absolute()) root_ = "/";
  root_ = root_.lexically_normal();
  // "/tmp/x/" and "/tmp/x" are one root.
  if (root_ != "/" && !root_.has_filename()) root_ = root_.parent_path();
}

SystemPaths SystemPaths::FromEnvironment() {
  const char* root = std::getenv("KIVOVPN_ROOT");
  return SystemPaths(root != nullptr ? std::filesystem::path(root) : std::filesystem::path("/"));
}

std::string SystemPaths::ClientProgramGroup() const {
  if (IsMachineRoot()) return "kivovpn/client";
  char name[32];
  // Hashing the root gives each test root a group name of fixed length: 16 hex digits and the
  // terminator fit the 32 bytes.
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>()(root_.string()));
  return "kivovpn-test/" + std::string(name) + "/client";
}

std::filesystem::path SystemPaths::UserHome(uint32_t uid) const {
  if (!IsMachineRoot()) return root_ / "home" / std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A uid without an account also returns 0, but leaves found null.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  // HOME belongs to the calling process's user, so it cannot answer for another uid.
  if (uid == static_cast<uint32_t>(::getuid())) {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  }
  return root_ / "home" / std::to_string(uid);
}

std::filesystem::path SystemPaths::SessionRun(uint32_t uid) const {
  return root_ / "run/user" / std::to_string(uid);
}

}  // namespace kivovpn::platform
