// KivoVPN.conf in the runtime folder: written whole through a root-only temporary file and moved
// into place atomically, removed, and its path handed to the tunnel service.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::wireguard {

inline constexpr std::string_view kTunnelConfigFileName = "KivoVPN.conf";

// The file holds the private key, as WireGuard's own configuration files do: it is root-only, in a
// folder chain that is root-only and checked folder by folder for every operation.
class TunnelConfigFile {
 public:
  // The clock's tick count names the temporary files; the diagnostics take what removal cannot do.
  TunnelConfigFile(platform::SystemPaths paths, const platform::Clock& clock,
                   const native_diagnostics::NativeDiagnostics& diagnostics);

  // Makes the runtime folder where needed, writes `text` to "KivoVPN.conf.tmp.<pid>.<tick>" in it
  // (new, root-only, checked to be so) in one write, flushes and closes it, and moves it over
  // KivoVPN.conf. True when the file holds exactly the text. On failure the detail names the stage
  // ("wg_storage_config_create", ...) and the temporary file is gone; KivoVPN.conf is never half
  // written.
  bool WriteTunnelConfig(std::span<const uint8_t> text, WireGuardFailureDetail& detail) const;

  // Removes KivoVPN.conf when the runtime folder passes its checks; nothing to answer. An absent
  // file or folder is fine; any other failure (a refused folder, a failed removal) is written to
  // the caller's native diagnostic log, so that a key left on the disk is known.
  void DeleteTunnelConfig() const;

  // KivoVPN.conf's full path when the runtime folder exists and passes its checks (nothing is
  // made). Empty with the stage recorded otherwise: a storage failure (code 4) to the connect.
  std::optional<std::filesystem::path> GetTunnelConfigPath(WireGuardFailureDetail& detail) const;

 private:
  platform::SystemPaths paths_;
  const platform::Clock& clock_;
  const native_diagnostics::NativeDiagnostics& diagnostics_;
};

}  // namespace kivovpn::wireguard
