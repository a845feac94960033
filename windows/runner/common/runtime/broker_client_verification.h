// The checks a broker makes of the one desktop client it is started for, per switch: the
// privileged broker's unsigned client beside it, the portable broker's staged runtime and client.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::runtime {

// The program the portable runtime launcher is, in the client's portable folder.
inline constexpr std::string_view kRuntimeLauncherProgramName = "kivovpn-runtime";

// What a verification holds open; kept until the broker ends so that what was checked stays
// what runs.
struct BrokerClientVerification {
  InstallDirectoryCheck install;
  std::vector<integrity::OpenedFile> files;
};

// Privileged broker: the client runs the desktop client beside this executable, neither program
// is signed, and this executable's folder passes the install-location check with both programs
// in it (a broker elevated from a folder a user can write would hand that user the machine).
bool VerifyPrivilegedBrokerClient(const platform::ProcessRef& client,
                                  const platform::SystemPaths& paths,
                                  BrokerClientVerification& held);

// Portable broker: the client is a desktop client in any folder, its runtime launcher beside it
// carries the manifest, the client, the launcher and this executable share version and signer,
// this executable's folder is exactly the manifest's runtime and passes the install-location
// check. `client_image` gets the client's program, which the caller then makes the program the
// protections allow.
bool VerifyPortableBrokerClient(const platform::ProcessRef& client,
                                const platform::SystemPaths& paths, BrokerClientVerification& held,
                                std::filesystem::path& client_image);

}  // namespace kivovpn::runtime
