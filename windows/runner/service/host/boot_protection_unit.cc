#include "windows/runner/service/host/boot_protection_unit.h"

#include <span>
#include <system_error>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/file_replace_whole.h"
#include "windows/runner/service/identity/service_switches.h"

namespace kivovpn::host {
namespace {

using platform::kErrorSuccess;

std::filesystem::path UnitFolder(const platform::SystemPaths& paths) {
  return paths.Root() / "etc/systemd/system";
}

bool IsUnitPathCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

// No space, quote, backslash or '%' (systemd's specifiers): the path stands for itself.
bool IsUnitPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    if (!IsUnitPathCharacter(c)) return false;
  }
  return true;
}

bool IsAbsence(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

}  // namespace

std::filesystem::path BootProtectionUnitPath(const platform::SystemPaths& paths) {
  return UnitFolder(paths) / kBootProtectionUnitName;
}

std::filesystem::path BootProtectionUnitLink(const platform::SystemPaths& paths) {
  return UnitFolder(paths) / "sysinit.target.wants" / kBootProtectionUnitName;
}

bool IsSystemdRunning(const platform::SystemPaths& paths) {
  std::error_code error;
  return std::filesystem::is_directory(
      std::filesystem::symlink_status(paths.Root() / "run/systemd/system", error));
}

std::optional<std::string> BootProtectionUnitText(const platform::SystemPaths& paths,
                                                  const std::filesystem::path& program) {
  const std::string state = paths.MachineState().lexically_normal().string();
  const std::string folder = program.parent_path().lexically_normal().string();
  const std::string root = paths.Root().lexically_normal().string();
  if (!IsUnitPath(state) || !IsUnitPath(folder) || !IsUnitPath(program.string()) ||
      !IsUnitPath(root)) {
    return std::nullopt;
  }
  std::string text =
      "# Laid by the installation of KivoVPN: the kill switch holds from the machine's start\n"
      "# until the service takes over.\n"
      "[Unit]\n"
      "Description=KivoVPN — protection au démarrage\n"
      "DefaultDependencies=no\n"
      "Wants=network-pre.target\n"
      // The stock nftables.conf starts with "flush ruleset": the boot table goes in after it. An
      // ordering only: without nftables.service it orders nothing.
      "After=nftables.service\n"
      "Before=network-pre.target\n"
      // Wants= passes on no reload: PartOf= repeats a restart, ReloadPropagatedFrom= a reload.
      "PartOf=nftables.service\n"
      "ReloadPropagatedFrom=nftables.service\n"
      // The kept filters and the program may sit on file systems of their own.
      "RequiresMountsFor=" +
      state + " " + folder +
      "\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      // Active after its run: PartOf= passes a restart only to an active unit.
      "RemainAfterExit=yes\n";
  if (!paths.IsMachineRoot()) text += "Environment=KIVOVPN_ROOT=" + root + "\n";
  const std::string command =
      program.string() + " " + std::string(service::kBootProtectionSwitch) + "\n";
  text += "ExecStart=" + command + "ExecReload=" + command +
          "\n"
          "[Install]\n"
          "WantedBy=sysinit.target\n";
  return text;
}

uint32_t InstallBootProtectionUnit(const platform::SystemPaths& paths,
                                   const std::filesystem::path& program) {
  if (!IsSystemdRunning(paths)) return kErrorSuccess;
  const auto text = BootProtectionUnitText(paths, program);
  if (!text) return platform::kErrorInvalidName;
  const platform::FileReplace files;
  const std::filesystem::path link = BootProtectionUnitLink(paths);
  if (const uint32_t error = files.CreateDirectories(link.parent_path()); error != kErrorSuccess) {
    return error;
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()),
                                       text->size());
  if (const uint32_t error =
          platform::ReplaceWholeFile(files, BootProtectionUnitPath(paths), bytes, ".kivovpn-new",
                                     platform::WholeFileAccess::kReadableByAll);
      error != kErrorSuccess) {
    return error;
  }
  // As systemctl enables a unit: a link in the target's wants folder. Relative, so that it names
  // the unit beside it under any root.
  const uint32_t removed = files.Remove(link);
  if (removed != kErrorSuccess && !IsAbsence(removed)) return removed;
  std::error_code error;
  std::filesystem::create_symlink(std::filesystem::path("..") / kBootProtectionUnitName, link,
                                  error);
  return error ? platform::kErrorAccessDenied : kErrorSuccess;
}

uint32_t RemoveBootProtectionUnit(const platform::SystemPaths& paths) {
  const platform::FileReplace files;
  for (const auto& path : {BootProtectionUnitLink(paths), BootProtectionUnitPath(paths)}) {
    const uint32_t error = files.Remove(path);
    if (error != kErrorSuccess && !IsAbsence(error)) return error;
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::host
