// The launcher's side of the portable bootstrap: the client's one-shot pipe opened only when the
// client serves it, the 24-byte request with the broker's process beside it, and the client's
// 4-byte answer. Every wait also watches the client, so a client that ends cuts it short.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::runtime_launcher {

inline constexpr uint64_t kRequestWriteWaitMs = 10000;
inline constexpr uint64_t kAnswerWaitMs = 120000;

// Opens the pipe the client serves under its account; 5 (and nothing written) unless the server
// is the client and the client still runs, or the open's own error.
uint32_t OpenBootstrapPipe(const platform::SystemPaths& paths, const platform::ProcessRef& client,
                           std::string_view token, const platform::Clock& clock,
                           std::unique_ptr<platform::PipeConnection>& pipe);

// Writes the request, passing `broker` (a process handle, or -1 for none) with it; 0, or 109 when
// it could not be written within 10 s while the client ran.
uint32_t WriteBootstrapRequest(platform::PipeConnection& pipe,
                               const runtime::BootstrapRequest& request, int broker,
                               const platform::ProcessRef& client, const platform::Clock& clock);

// 0 only when exactly the answer "KIVB" arrived within 120 s and the client still runs; 1223 for
// other bytes, too few, none, or a client that ended.
uint32_t ReadBootstrapAnswer(platform::PipeConnection& pipe, const platform::ProcessRef& client,
                             const platform::Clock& clock);

}  // namespace kivovpn::runtime_launcher
