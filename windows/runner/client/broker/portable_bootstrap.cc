#include "windows/runner/client/broker/portable_bootstrap.h"

#include <array>
#include <string>
#include <vector>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/same_version_and_signer.h"
#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/sealed_copy.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using platform::kErrorAccessDenied;
using platform::kErrorCancelled;
using platform::kErrorSuccess;
using platform::kErrorTimeout;

constexpr uint32_t kMinimumMajor = 10;
constexpr uint32_t kMinimumMinor = 0;
constexpr uint32_t kMinimumBuild = 14393;

template <typename Result>
Result Fail(uint32_t error, Result result = {}) {
  platform::SetLastError(error);
  return result;
}

// Every way a wait on the launcher ends early reads as cancelled, except the time running out.
uint32_t WaitOutcome(uint32_t error) {
  if (error == kErrorSuccess) return kErrorSuccess;
  return error == kErrorTimeout ? kErrorTimeout : kErrorCancelled;
}

// The launcher's request, checked in the order the fields are written. The broker's process is
// the one handle passed beside it.
std::unique_ptr<platform::ProcessRef> AcceptRequest(const runtime::BootstrapRequest& request,
                                                    std::vector<platform::UniqueHandle>& handles,
                                                    const fs::path& expected_broker,
                                                    const runtime::RuntimeManifest& manifest,
                                                    const platform::SystemPaths& paths) {
  const uint32_t refusal = request.error != kErrorSuccess ? request.error : kErrorAccessDenied;
  if (request.magic != runtime::kBootstrapMagic || request.version != runtime::kBootstrapVersion ||
      request.error != kErrorSuccess || request.broker_handle != runtime::kBrokerHandlePassed ||
      handles.size() != 1) {
    return Fail<std::unique_ptr<platform::ProcessRef>>(refusal);
  }
  uint32_t error = kErrorSuccess;
  std::unique_ptr<platform::ProcessRef> broker =
      platform::ProcessRef::FromHandle(std::move(handles.front()), error);
  if (!CheckBootstrapBroker(broker.get(), request.broker_pid, expected_broker) ||
      !runtime::VerifyRuntimeTree(expected_broker.parent_path(), manifest, paths)) {
    return Fail<std::unique_ptr<platform::ProcessRef>>(refusal);
  }
  return broker;
}

}  // namespace

bool MeetsBootstrapMinimumVersion(uint32_t major, uint32_t minor, uint32_t build) {
  if (major != kMinimumMajor) return major > kMinimumMajor;
  if (minor != kMinimumMinor) return minor > kMinimumMinor;
  return build >= kMinimumBuild;
}

bool BootstrapPipeRead(platform::PipeServer& pipe, std::span<uint8_t> buffer,
                       const platform::ProcessRef& launcher, const platform::Clock& clock,
                       std::vector<platform::UniqueHandle>& handles) {
  const uint32_t error = WaitOutcome(pipe.ReadWithHandles(
      buffer, launcher.Handle(), clock.NowMs() + kBootstrapWaitMs, handles));
  return error == kErrorSuccess || Fail<bool>(error);
}

bool BootstrapPipeWrite(platform::PipeServer& pipe, std::span<const uint8_t> buffer,
                        const platform::ProcessRef& launcher, platform::WaitHandle shutdown,
                        const platform::Clock& clock) {
  if (platform::IsSignaled(shutdown)) return Fail<bool>(kErrorCancelled);
  const uint32_t error =
      WaitOutcome(pipe.Write(buffer, launcher.Handle(), clock.NowMs() + kBootstrapWaitMs));
  return error == kErrorSuccess || Fail<bool>(error);
}

bool CheckBootstrapBroker(const platform::ProcessRef* broker, uint32_t pid,
                          const fs::path& expected_image) {
  if (broker == nullptr || pid == 0 || expected_image.empty() || broker->Identity().pid != pid ||
      !broker->IsAlive()) {
    return false;
  }
  // Root's process shows its image only to root or a holder of the capability to trace, its
  // account to everyone: a client of another account takes the account, and the runtime folder's
  // check that follows for the program.
  const std::optional<platform::CallerToken> account = broker->EffectiveAccount();
  if (!account || account->IsEmpty() || account->uid() != 0) return false;
  const std::optional<fs::path> image = broker->ImagePath();
  if (image && image->native() != expected_image.native()) return false;
  return broker->IsAlive();
}

std::unique_ptr<platform::ProcessRef> BootstrapPortableRuntime(const BootstrapEnvironment& env,
                                                               platform::WaitHandle shutdown,
                                                               fs::path* expected_broker_path) {
  using Result = std::unique_ptr<platform::ProcessRef>;
  if (expected_broker_path == nullptr) return nullptr;
  expected_broker_path->clear();
  if (!env.system_supported || !env.system_supported()) {
    return Fail<Result>(platform::kErrorOldWinVersion);
  }
  if (platform::IsSignaled(shutdown)) return nullptr;

  const std::optional<fs::path> own = env.module_path ? env.module_path() : std::nullopt;
  if (!own) return Fail<Result>(platform::kErrorBadConfiguration);
  const fs::path launcher_path = own->parent_path() / kRuntimeLauncherFileName;
  integrity::OpenedFile own_file;
  integrity::OpenedFile launcher_source;
  if (!integrity::OpenRegularFile(own_file, *own, true) ||
      !integrity::OpenRegularFile(launcher_source, launcher_path, true)) {
    return Fail<Result>(kErrorAccessDenied);
  }
  // Any program of this account may replace the launcher in its folder, also while the
  // administrator reads the prompt: root starts a sealed copy, which is checked here and held
  // until the call ends, so the program that runs is the one checked, byte for byte.
  platform::SealFailure sealing;
  const std::optional<platform::SealedCopy> launcher_copy =
      platform::SealedCopy::Make(launcher_source.file(), kRuntimeLauncherFileName, sealing);
  if (!launcher_copy) return Fail<Result>(sealing.code);
  launcher_source.Close();
  integrity::OpenedFile launcher_file;
  launcher_file.file() = launcher_copy->Read();
  if (!launcher_file.IsOpen()) return Fail<Result>(platform::GetLastError());
  runtime::RuntimeManifest manifest;
  uint32_t error = kErrorSuccess;
  if (!runtime::LoadRuntimeManifestResource(launcher_file, &manifest, &error) ||
      !integrity::SameVersionAndSigner(own_file, launcher_file, manifest.version, &error,
                                       env.paths)) {
    return Fail<Result>(error);
  }
  const fs::path runtime_folder = runtime::GetPortableRuntimeFolder(manifest, env.paths);
  if (runtime_folder.empty()) return Fail<Result>(platform::kErrorInvalidData);
  const fs::path expected_broker = runtime_folder / kServiceProgramFileName;

  const std::string token = integrity::NewRandomHexId();
  const uint32_t client_pid = platform::CurrentProcessId();
  const std::string pipe_name = runtime::PortableBootstrapPipeName(client_pid, token);
  if (pipe_name.empty()) return Fail<Result>(platform::kErrorGenFailure);
  // A user pipe in this account's runtime folder, since the client need not be root; only this
  // client's account may open it (root always can), and the launcher checks the folder before it
  // connects and that this process serves it.
  const std::unique_ptr<platform::PipeServer> pipe = platform::PipeServer::Create(
      env.paths, pipe_name,
      platform::PipeSecurity::OnlyUser(platform::CallerToken::OfProcess().uid()), env.clock, error,
      platform::PipeScope::kUser);
  if (!pipe) return Fail<Result>(error);

  const std::array<std::string, 3> arguments = {std::string(kPrepareRuntimeArgument),
                                                std::to_string(client_pid), token};
  const std::unique_ptr<platform::ProcessRef> launcher =
      env.launcher.Launch(launcher_copy->ProcessPath(), arguments, shutdown, error);
  if (!launcher) return Fail<Result>(error);

  error = WaitOutcome(
      pipe->Connect(launcher->Handle(), shutdown, env.clock.NowMs() + kBootstrapWaitMs));
  if (error != kErrorSuccess) return Fail<Result>(error);
  // The one connection must come from the launcher itself.
  const platform::PipePeer* peer = pipe->Peer();
  if (peer == nullptr || peer->process == nullptr ||
      peer->process->Identity() != launcher->Identity()) {
    return Fail<Result>(kErrorAccessDenied);
  }

  std::array<uint8_t, runtime::kBootstrapRequestSize> bytes{};
  std::vector<platform::UniqueHandle> handles;
  if (!BootstrapPipeRead(*pipe, bytes, *launcher, env.clock, handles)) return nullptr;
  Result broker = AcceptRequest(*runtime::ParseBootstrapRequest(bytes), handles, expected_broker,
                                manifest, env.paths);
  if (!broker) return nullptr;
  if (!BootstrapPipeWrite(*pipe, runtime::BootstrapAnswer(), *launcher, shutdown, env.clock)) {
    return nullptr;
  }
  *expected_broker_path = expected_broker;
  platform::SetLastError(kErrorSuccess);
  return broker;
}

}  // namespace kivovpn::client
