#include "windows/runner/service/host/client_process.h"

#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::host {

std::optional<std::filesystem::path> GetProcessImagePath(const platform::ProcessRef& process) {
  return process.ImagePath();
}

std::optional<platform::CallerToken> GetProcessCallerToken(const platform::ProcessRef& process) {
  return process.EffectiveAccount();
}

bool ClientImageMatches(const platform::ProcessRef& process, std::string_view file_name) {
  const std::optional<std::filesystem::path> image = process.ImagePath();
  const std::optional<std::filesystem::path> expected = platform::SiblingPath(file_name);
  return image && expected && *image == *expected;
}

}  // namespace kivovpn::host
