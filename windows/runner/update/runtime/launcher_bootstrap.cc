/*
 * The launcher's side of the bootstrap exchange with the client: open the client's pipe, write the
 * request, optionally with the broker's handle, and read back a fixed answer. The steps share no
 * state here beyond the pipe and the client's process reference, and each works out its own
 * deadline from the clock.
 */
#include "windows/runner/update/runtime/launcher_bootstrap.h"

#include <array>
#include <optional>
#include <string>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::runtime_launcher {

uint32_t OpenBootstrapPipe(const platform::SystemPaths& paths, const platform::ProcessRef& client,
                           std::string_view token, const platform::Clock& clock,
                           std::unique_ptr<platform::PipeConnection>& pipe) {
  // Cleared first, so the caller holds a pipe only when the result is success.
  pipe.reset();
  const std::string name = runtime::PortableBootstrapPipeName(client.Identity().pid, token);
  if (name.empty()) return platform::kErrorInvalidParameter;
  // The pipe is looked up under the client's account, not the launcher's; without a known account
  // there is nothing to look under.
  const std::optional<platform::CallerToken> account = client.EffectiveAccount();
  if (!account || account->IsEmpty()) return platform::kErrorAccessDenied;
  uint32_t error = platform::kErrorSuccess;
  auto opened = platform::PipeClient::OpenUserPipe(
      paths, name, account->uid(), clock.NowMs() + kRequestWriteWaitMs, clock, error);
  // A failure that left no code still has to come back as an error, as zero would read as success.
  if (!opened) return error != platform::kErrorSuccess ? error : platform::kErrorAccessDenied;
  // Any process of the client's account could have taken the name first.
  if (opened->PeerProcessId() != client.Identity().pid || !client.IsAlive()) {
    // The liveness check backs the pid match: a pid can be reused once its process has ended.
    return platform::kErrorAccessDenied;
  }
  pipe = std::move(opened);
  return platform::kErrorSuccess;
}

uint32_t WriteBootstrapRequest(platform::PipeConnection& pipe,
                               const runtime::BootstrapRequest& request, int broker,
                               const platform::ProcessRef& client, const platform::Clock& clock) {
  const auto bytes = runtime::EncodeBootstrapRequest(request);
  // An absolute time, not a duration: at clock 1000 the write may last until 1000 plus the wait.
  const uint64_t deadline = clock.NowMs() + kRequestWriteWaitMs;
  // A negative broker means there is no handle to send; 0 is a valid descriptor and is sent.
  const uint32_t error = broker >= 0
                             ? pipe.WriteWithHandle(bytes, broker, client.Handle(), deadline)
                             : pipe.Write(bytes, client.Handle(), deadline);
  // The write's own error is dropped, so callers see one code for every failure.
  return error == platform::kErrorSuccess ? platform::kErrorSuccess : platform::kErrorBrokenPipe;
}

uint32_t ReadBootstrapAnswer(platform::PipeConnection& pipe, const platform::ProcessRef& client,
                             const platform::Clock& clock) {
  std::array<uint8_t, runtime::kBootstrapAnswerSize> answer{};
  const uint32_t error = pipe.Read(answer, client.Handle(), clock.NowMs() + kAnswerWaitMs);
  // The whole array must match, and the client must still be alive after answering. A timeout, a
  // wrong byte and a client that has exited all come back as cancelled.
  if (error != platform::kErrorSuccess || answer != runtime::BootstrapAnswer() ||
      !client.IsAlive()) {
    return platform::kErrorCancelled;
  }
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::runtime_launcher
