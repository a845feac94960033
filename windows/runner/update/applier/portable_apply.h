// Portable mode: verifies and stages the new version beside the portable folder while the old
// client runs, tells the client to exit, swaps the folders and starts the new client.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/update/applier/applier_context.h"
#include "windows/runner/update/applier/command_line.h"

namespace kivovpn::update {

inline constexpr std::string_view kPortablePackageName = "KivoVPN-Portable.zip";
inline constexpr std::string_view kStagingPrefix = ".KivoVPN-update-";
inline constexpr std::string_view kBackupPrefix = ".KivoVPN-backup-";

// The exit code (see the ready status for the codes before the client was told to exit).
uint32_t ApplyPortableUpdate(const UpdaterArguments& arguments, const ApplierContext& context);

// Starts the client of the folder `name` in the held folder, from its descriptor, with none of
// this process's descriptors and its environment. 0 or the Win32 code of the failure.
uint32_t RelaunchClient(const platform::HeldFile& parent, const std::string& name);

}  // namespace kivovpn::update
