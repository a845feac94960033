/*
 * Opens and checks, one by one, the folders from the file system root down to the WireGuard
 * runtime folder, and keeps them open in a RuntimeFolderHold. EnsureRuntimeDirectory walks the
 * program-data chain and then the product folders, creating the latter on request, and calls
 * CheckRuntimeFolder for each. The order matters, because each folder is reached through the one
 * held before it. On failure the hold is released and the detail names the object and the step
 * that failed.
 */
#include "windows/runner/service/wireguard/runtime_folder.h"

#include <array>
#include <optional>
#include <string>

#include "windows/runner/common/integrity/security_descriptor_trust.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/service/wireguard/storage_failure.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramDataObject = "program_data";
constexpr std::string_view kAncestorObject = "ancestor";
constexpr std::string_view kDirectoryObject = "directory";

struct ProductFolder {
  std::string_view name;
  std::string_view object;
};
constexpr std::array<ProductFolder, 3> kProductFolders = {{
    {kProductFolderName, "kivovpn"},
    {kRuntimeFolderName, "runtime"},
    {kWireGuardFolderName, "wireguard"},
}};

// The program-data folder and every folder above it, from "/" down; empty when the path is not
// absolute.
std::vector<fs::path> ProgramDataChain(const fs::path& program_data) {
  // Works on the text alone, without following links: "/var/x/../lib/" yields "/", "/var" and
  // "/var/lib".
  const fs::path normal = program_data.lexically_normal();
  if (!normal.is_absolute()) return {};
  std::vector<fs::path> chain = {normal.root_path()};
  for (const fs::path& part : normal.relative_path()) {
    if (part.empty()) continue;  // what a trailing "/" leaves
    chain.push_back(chain.back() / part);
  }
  return chain;
}

}  // namespace

// Callers must pass folders parent first, each a direct child of the last one held. A failure
// leaves the earlier folders in `hold`, so releasing them is up to the caller.
bool CheckRuntimeFolder(RuntimeFolderHold& hold, const fs::path& path, FolderRole role,
                        std::string_view object, WireGuardFailureDetail& detail) {
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  // Only the first folder is opened by its full path. The others are opened by name inside the
  // held parent, so the step starts from the very folder that was checked.
  platform::HeldFile folder =
      hold.IsEmpty() ? platform::HeldFile::Open(path, platform::HeldKind::kDirectory, &failure)
                     : platform::HeldFile::OpenIn(hold.LastFolder(), path.filename().native(),
                                                  platform::HeldKind::kDirectory, &failure);
  if (!folder.IsOpen()) {
    // A link in the folder's place, or an object of another kind, is the wrong type of object.
    const bool wrong_type =
        failure == platform::HoldFailure::kLink || failure == platform::HoldFailure::kType;
    return wrong_type ? RecordStorageFailure(detail, object, "type", platform::kErrorAccessDenied)
                      : RecordStorageFailure(detail, object, "open", platform::GetLastError());
  }
  platform::HeldFileStatus status;
  if (!folder.Status(status)) {
    return RecordStorageFailure(detail, object, "metadata", platform::GetLastError());
  }
  if (!status.is_directory) {
    return RecordStorageFailure(detail, object, "type", platform::kErrorAccessDenied);
  }
  if (!folder.FinalPath()) {
    return RecordStorageFailure(detail, object, "path", platform::GetLastError());
  }
  // Being able to read the final path is not enough: it must also be the expected one, or the
  // folder is refused as access denied.
  if (!folder.FinalPathMatches(path)) {
    return RecordStorageFailure(detail, object, "path", platform::kErrorAccessDenied);
  }
  const std::optional<platform::SecurityDescriptor> security = folder.ReadSecurity();
  if (!security) {
    return RecordStorageFailure(detail, object, "security", platform::GetLastError());
  }
  std::string failed_part;
  // On refusal `failed_part` says which part of the descriptor failed, and it takes the place of
  // the step name in the failure detail.
  if (!integrity::IsTrustedSecurityDescriptor(&*security, /*for_folder=*/true,
                                              /*ancestor_only=*/role == FolderRole::kAncestor,
                                              &failed_part)) {
    return RecordStorageFailure(detail, object, failed_part, platform::kErrorAccessDenied);
  }
  // Added only after every check has passed, so LastFolder() gives the next step a checked parent.
  hold.Add(std::move(folder));
  return true;
}

bool EnsureRuntimeDirectory(const platform::SystemPaths& paths, RuntimeFolderHold& hold,
                            FolderCreation creation, WireGuardFailureDetail& detail) {
  detail.Clear();
  // A folder left in the hold would make the walk open the root by name inside it, so the hold
  // must start empty.
  if (!hold.IsEmpty()) {
    return RecordStorageFailure(detail, kDirectoryObject, "open", platform::kErrorInvalidState);
  }
  const std::vector<fs::path> chain = ProgramDataChain(paths.ProgramData());
  if (chain.empty()) {
    return RecordStorageFailure(detail, kProgramDataObject, "lookup", platform::kErrorPathNotFound);
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    // The last entry is program data itself: with "/", "/var" and "/var/lib", index 2 is reported
    // as "program_data" and the others as "ancestor".
    const bool is_program_data = i + 1 == chain.size();
    if (!CheckRuntimeFolder(hold, chain[i], FolderRole::kAncestor,
                            is_program_data ? kProgramDataObject : kAncestorObject, detail)) {
      hold.Release();
      return false;
    }
  }
  fs::path path = chain.back();
  for (const ProductFolder& folder : kProductFolders) {
    path /= folder.name;
    if (creation == FolderCreation::kCreateMissing) {
      // Created inside the held parent, not by full path. A new folder gets no exemption: it goes
      // through the same check below as one that was already there.
      if (const uint32_t error = platform::CreateOwnerOnlyFolderIn(hold.LastFolder(), folder.name);
          error != platform::kErrorSuccess) {
        hold.Release();
        return RecordStorageFailure(detail, folder.object, "create", error);
      }
    }
    if (!CheckRuntimeFolder(hold, path, FolderRole::kProductFolder, folder.object, detail)) {
      hold.Release();
      return false;
    }
  }
  // Set only once the whole chain is held, so a failed call never sets a path.
  hold.SetPath(std::move(path));
  return true;
}

}  // namespace kivovpn::wireguard
