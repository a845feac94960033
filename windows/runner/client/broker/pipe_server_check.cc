#include "windows/runner/client/broker/pipe_server_check.h"

#include <optional>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/sibling_programs.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client::broker {

bool IsLocalSystemProcess(const platform::ProcessRef& process) {
  const std::optional<platform::CallerToken> account = process.EffectiveAccount();
  return account && !account->IsEmpty() && account->uid() == 0;
}

bool IsServiceServer(const platform::ProcessRef* server, uint32_t server_pid, uint32_t service_pid,
                     const std::filesystem::path& service_image,
                     integrity::SignatureVerifier& signatures) {
  if (server == nullptr || server_pid == 0 || server_pid != service_pid || !server->IsAlive()) {
    return false;
  }
  const std::optional<std::filesystem::path> image = server->ImagePath();
  if (!image || *image != service_image || !IsLocalSystemProcess(*server)) return false;
  integrity::OpenedFile file;
  return integrity::OpenRegularFile(file, service_image, /*lock_folders=*/false) &&
         signatures.Verify(file) == platform::kErrorSuccess;
}

bool IsStartedBrokerServer(const platform::ProcessRef* server, uint32_t server_pid,
                           uint32_t broker_pid, const std::filesystem::path& expected_image,
                           const platform::SystemPaths& paths) {
  if (server == nullptr || server_pid == 0 || server_pid != broker_pid || !server->IsAlive()) {
    return false;
  }
  if (!expected_image.empty()) {
    const std::optional<std::filesystem::path> image = server->ImagePath();
    if (!image || *image != expected_image) return false;
  } else if (!runtime::IsSiblingProgram(*server, runtime::kServiceProgramName) ||
             !runtime::BothProgramsUnsigned(paths)) {
    return false;
  }
  return IsLocalSystemProcess(*server);
}

}  // namespace kivovpn::client::broker
