// The launcher's proof that it, its caller and the runtime it stages belong to one release: the
// client and the portable service carry the launcher's version and signer, and the staged service
// and runtime folder are exactly what the launcher's own manifest names.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/runtime_staging.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::runtime_launcher {

// The files the preparation holds open until it ends, and the launcher's manifest.
struct LauncherIdentity {
  integrity::OpenedFile launcher;
  integrity::OpenedFile client;
  integrity::OpenedFile service;  // the portable folder's service program
  runtime::RuntimeManifest manifest;
};

// Opens the launcher, the client and the portable service (folder chain locked), reads the
// manifest from the launcher's own descriptor and checks version and signer of the client and of
// the service against the launcher. 0, or the failing routine's code (5 when it gave none).
uint32_t CheckLauncherIdentity(const std::filesystem::path& launcher,
                               const std::filesystem::path& client,
                               const platform::SystemPaths& paths, LauncherIdentity& identity);

// Stages the runtime from the launcher's folder, then opens the staged service and checks it and
// the whole runtime folder against the launcher. 0 with `runtime_folder` and `staged_service`
// set, or the failing step's code (5 when it gave none).
uint32_t StageVerifiedRuntime(const LauncherIdentity& identity,
                              const runtime::StagingContext& context,
                              std::filesystem::path& runtime_folder,
                              integrity::OpenedFile& staged_service);

}  // namespace kivovpn::runtime_launcher
