// The download of an update package: one HTTPS GET, no redirect, proxy, cookie or credentials
// followed, streamed in 64 KiB pieces into a new file, bounded in size (an announced length over
// the limit is refused before the body) and time, and ended early once the update channel stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::client {

inline constexpr std::string_view kUpdaterUserAgent = "KivoVPN-Updater/1";
inline constexpr uint64_t kDownloadDeadlineMs = 300000;
// Name resolution with connection, and silence while receiving, each.
inline constexpr uint64_t kDownloadPhaseTimeoutMs = 5000;
inline constexpr size_t kDownloadPieceBytes = 65536;
inline constexpr uint64_t kMaxDownloadBytes = 536870912;

// The HTTP client's Win32 errors, as the failures report them.
inline constexpr uint32_t kErrorHttpTimeout = 12002;
inline constexpr uint32_t kErrorHttpNameNotResolved = 12007;
inline constexpr uint32_t kErrorHttpCannotConnect = 12029;
inline constexpr uint32_t kErrorHttpConnectionError = 12030;
inline constexpr uint32_t kErrorHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorHttpSecureFailure = 12175;

struct DownloadSettings {
  // The 300-second deadline is measured on it.
  const platform::Clock* clock = &platform::SystemClock();
  // The certificate authorities the server must chain to; empty: the system's.
  std::filesystem::path ca_bundle;
};

// Fetches `url` into the new file `file_name` of the held `folder` (created owner-only, never over
// an existing entry). An empty code means the whole body is in the file, flushed. A partly written
// file stays for the caller, who discards the staging folder. Stages and codes: "download_url"
// before anything is sent, then "download_session" to "download_empty" in the order of the
// transfer.
update::UpdateFailure DownloadUpdatePackage(std::string_view url, const platform::HeldFile& folder,
                                            std::string_view file_name,
                                            const std::atomic<bool>& stopping,
                                            const DownloadSettings& settings = {});

}  // namespace kivovpn::client
