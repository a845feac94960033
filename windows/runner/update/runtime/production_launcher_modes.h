// The launcher's modes on this machine: network recovery, and the portable runtime's preparation
// for the desktop client that started the launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "windows/runner/update/runtime/runtime_launcher_program.h"

namespace kivovpn::runtime_launcher {

// The program names the launcher and its caller must have, in one folder.
inline constexpr std::string_view kLauncherProgramName = "kivovpn-runtime";
inline constexpr std::string_view kClientProgramName = "kivovpn_windows";

class ProductionLauncherModes final : public RuntimeLauncherModes {
 public:
  uint32_t RecoverNetwork() override;
  uint32_t PrepareRuntime(uint32_t client_pid, const std::string& token) override;
};

// The caller checks of the preparation: 740 when the launcher is not elevated, 87 for its own pid,
// 5 unless the client runs, in the launcher's session, as the desktop client program of the
// launcher's own folder. A launcher started from the client's sealed copy of itself has no folder
// of its own: its program is then the launcher beside the client, which the identity check opens
// and checks like the client. 0 when all hold, with the two programs' paths when asked for.
uint32_t CheckLauncherCaller(uint32_t client_pid, std::filesystem::path* launcher_program = nullptr,
                             std::filesystem::path* client_program = nullptr);

}  // namespace kivovpn::runtime_launcher
