#include "windows/runner/service/host/client_process.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "windows/runner/platform/module_path.h"

namespace kivovpn::host {
namespace {

std::filesystem::path ProcessFolder(const platform::ProcessRef& process) {
  return std::filesystem::path("/proc") / std::to_string(process.Identity().pid);
}

// The effective id (the second of the four) of a "Uid:" or "Gid:" line of the status file.
std::optional<uint32_t> EffectiveId(std::string_view line, std::string_view label) {
  if (!line.starts_with(label)) return std::nullopt;
  line.remove_prefix(label.size());
  for (int field = 0; field < 2; ++field) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    if (field == 0) line.remove_prefix(std::min(line.find_first_of(" \t"), line.size()));
  }
  uint32_t id = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);
  if (error != std::errc() || end == line.data()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::filesystem::path> GetProcessImagePath(const platform::ProcessRef& process) {
  std::optional<std::filesystem::path> path =
      platform::ReadLinkTarget(ProcessFolder(process) / "exe", platform::kModulePathCapacity);
  // The pid names the held process only while that process lives; checked after the read, so a
  // pid taken over by a later process can never lend it its program.
  if (!path || path->empty() || !process.IsAlive()) return std::nullopt;
  return path;
}

std::optional<platform::CallerToken> GetProcessCallerToken(const platform::ProcessRef& process) {
  std::ifstream status(ProcessFolder(process) / "status");
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  for (std::string line; std::getline(status, line);) {
    if (!uid) uid = EffectiveId(line, "Uid:");
    if (!gid) gid = EffectiveId(line, "Gid:");
  }
  if (!uid || !gid || !process.IsAlive()) return std::nullopt;
  platform::CallerToken token = platform::CallerToken::FromPeer(*uid, *gid);
  if (token.IsEmpty()) return std::nullopt;
  return token;
}

bool ClientImageMatches(const platform::ProcessRef& process, std::string_view file_name) {
  const std::optional<std::filesystem::path> image = GetProcessImagePath(process);
  const std::optional<std::filesystem::path> expected = platform::SiblingPath(file_name);
  return image && expected && *image == *expected;
}

}  // namespace kivovpn::host
