/*
 * Decides whether the running program is the installed copy by comparing its folder with the
 * folders the installer's records give for a component. Detection first settles the program's own
 * path, then looks for a marker beside it, which is enough for portable, and only then walks the
 * installer's products under a lock. Whatever stays doubtful on the way ends as unavailable, not
 * as a guess. Outcomes leave through Decided or Unavailable, which set the thread's last error
 * together with the mode, so a caller must read that error on the same thread before another call
 * changes it.
 */
#include "windows/runner/client/broker/installation_mode.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using platform::kErrorBadConfiguration;
using platform::kErrorSuccess;

// The installer's records are read by one detection at a time.
std::mutex& DetectionLock() {
  // Built on first use, which the language makes free of races between threads.
  static std::mutex lock;
  return lock;
}

// An unavailable mode never goes out with last error 0: a source that failed without giving a
// reason passes 0 here, and kErrorBadConfiguration is reported in its place.
InstallationMode Unavailable(uint32_t error) {
  platform::SetLastError(error == kErrorSuccess ? kErrorBadConfiguration : error);
  return InstallationMode::kUnavailable;
}

// Clears what earlier system calls may have left, so that 0 reliably accompanies a decided mode.
InstallationMode Decided(InstallationMode mode) {
  platform::SetLastError(kErrorSuccess);
  return mode;
}

// Unreadable is kept apart from absent: a missing marker lets detection go on to the installer's
// records, while one that cannot be examined ends it.
enum class Marker { kPresent, kAbsent, kUnreadable };

// Only a regular file counts; a folder or a link of that name is ignored.
Marker ReadMarker(const fs::path& program_folder, uint32_t& error) {
  std::error_code code;
  // Does not follow links, so a link shows up as a link and not as the file it points to.
  const fs::file_status status =
      fs::symlink_status(program_folder / update::kPortableMarkerName, code);
  // A missing marker can arrive as an error code or as the type not_found alone, and both count as
  // absent. Other codes, such as denied access, stay in `error` for the caller to report.
  if (code) {
    error = platform::Win32FromErrno(code.value());
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound
               ? Marker::kAbsent
               : Marker::kUnreadable;
  }
  if (status.type() == fs::file_type::not_found) return Marker::kAbsent;
  return status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink
             ? Marker::kAbsent
             : Marker::kPresent;
}

// Collects the products first, then examines them, all under one lock. The first product whose
// component folder equals the program's gives installed, and products in other folders are passed
// over. When none is left, or there were none at all, the answer is portable. A doubtful product
// ends the search as unavailable even if a later one would have matched.
InstallationMode MatchProducts(const InstallationSources& sources, const fs::path& program_folder) {
  platform::InstallerRegistry& installer = *sources.installer;
  const std::lock_guard<std::mutex> guard(DetectionLock());
  std::vector<platform::InstalledProduct> products;
  for (uint32_t index = 0;; ++index) {
    // Tested before the call for this index: 255 products still reach the end of the list at index
    // 255, while 256 products end here at index 256 without asking whether more follow.
    if (index == kMaxComponentProducts) return Unavailable(kErrorBadConfiguration);
    platform::InstalledProduct product;
    const uint32_t result =
        installer.EnumerateComponentProducts(sources.component_code, index, product);
    // An unknown component is simply an empty list, which leads to portable below.
    if (result == platform::kErrorNoMoreItems || result == platform::kErrorUnknownComponent) break;
    if (result != kErrorSuccess) return Unavailable(result);
    products.push_back(std::move(product));
  }
  for (const platform::InstalledProduct& product : products) {
    // A product installed in another context makes the whole answer undecided; it is not skipped.
    if (product.context != platform::kInstallContextMachine) {
      return Unavailable(kErrorBadConfiguration);
    }
    std::string path;
    const int32_t state = installer.GetComponentPath(product.product_code, sources.component_code,
                                                     kMaxDetectionPathLength, path);
    // A path that did not fit the limit keeps its own reason; every other state than local counts
    // as bad configuration.
    if (state != platform::kInstallStateLocal) {
      return Unavailable(state == platform::kInstallStateMoreData ? platform::kErrorMoreData
                                                                  : kErrorBadConfiguration);
    }
    // An embedded null would let the text compared here differ from the path a system call sees,
    // since such a call stops at the null.
    if (path.empty() || path.size() >= kMaxDetectionPathLength ||
        path.find('\0') != std::string::npos) {
      return Unavailable(kErrorBadConfiguration);
    }
    const fs::path component(path);
    // The path must name the service program itself, because its parent is taken as the installed
    // folder: /opt/app/kivovpn-service stands for /opt/app.
    if (NormalizeLocalPath(component).empty() || component.filename() != kServiceProgramFileName) {
      return Unavailable(kErrorBadConfiguration);
    }
    // The flags are settled by now: the product is listed, its state is local, and a marker would
    // have ended Detect earlier. Only the two folders are left to decide.
    switch (MatchInstalledPath(true, true, false, component.parent_path(), program_folder)) {
      case PathMatch::kDifferent:
        continue;
      case PathMatch::kSameFolder:
        return Decided(InstallationMode::kInstalled);
      case PathMatch::kUndetermined:
        return Unavailable(kErrorBadConfiguration);
    }
  }
  return Decided(InstallationMode::kPortable);
}

InstallationMode Detect(const InstallationSources& sources) {
  if (!sources.module_path || sources.installer == nullptr) {
    return Unavailable(kErrorBadConfiguration);
  }
  uint32_t error = kErrorSuccess;
  const std::optional<fs::path> program = sources.module_path(error);
  if (!program || program->empty()) return Unavailable(error);
  if (program->native().size() >= kMaxDetectionPathLength) {
    return Unavailable(platform::kErrorInsufficientBuffer);
  }
  const fs::path program_folder = program->parent_path();
  // Checked before the marker is looked for, so a marker cannot make a folder portable that the
  // path rule refuses.
  if (NormalizeLocalPath(program_folder).empty()) return Unavailable(kErrorBadConfiguration);

  // Outside the lock: the marker alone decides, without the installer's records.
  switch (ReadMarker(program_folder, error)) {
    case Marker::kPresent:
      return Decided(InstallationMode::kPortable);
    case Marker::kUnreadable:
      return Unavailable(error);
    case Marker::kAbsent:
      break;
  }
  return MatchProducts(sources, program_folder);
}

}  // namespace

std::string_view InstallationModeName(InstallationMode mode) {
  switch (mode) {
    case InstallationMode::kInstalled:
      return "installed";
    case InstallationMode::kPortable:
      return "portable";
    default:
      return "unavailable";
  }
}

// Trailing slashes go so that equal folders compare equal: "/opt/app//" becomes "/opt/app". The
// length test stops at one character, which keeps "/" whole, and that root path then bypasses
// IsSafeAbsolutePath.
fs::path NormalizeLocalPath(const fs::path& path) {
  std::string text = path.native();
  if (!path.is_absolute() || text.find('\0') != std::string::npos) return {};
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != "/" && !runtime::IsSafeAbsolutePath(text)) return {};
  return fs::path(std::move(text));
}

// The flags are consulted before `component_folder`, so a caller without a registered, local
// component may pass an empty folder.
PathMatch MatchInstalledPath(bool registered, bool local, bool marker_present,
                             const fs::path& component_folder, const fs::path& program_folder) {
  const fs::path program = NormalizeLocalPath(program_folder);
  if (program.empty()) return PathMatch::kUndetermined;
  if (marker_present) return PathMatch::kDifferent;
  if (!registered) return PathMatch::kUndetermined;
  if (!local) return PathMatch::kDifferent;
  const fs::path component = NormalizeLocalPath(component_folder);
  if (component.empty()) return PathMatch::kUndetermined;
  // Names are compared exactly: this system's paths are case-sensitive.
  return component.native() == program.native() ? PathMatch::kSameFolder : PathMatch::kDifferent;
}

// Standard exceptions end here as an unavailable mode; unwinding has released the detection lock
// by then, so the next call is not blocked.
InstallationMode DetectInstallationMode(const InstallationSources& sources) {
  try {
    return Detect(sources);
  } catch (const std::exception&) {  // an allocation that failed, for one
    return Unavailable(kErrorBadConfiguration);
  }
}

InstallationMode DetectInstallationMode() {
  const std::unique_ptr<platform::InstallerRegistry> installer =
      platform::MachineInstallerRegistry(platform::SystemPaths::FromEnvironment());
  InstallationSources sources;
  sources.module_path = [](uint32_t& error) {
    platform::SetLastError(kErrorSuccess);  // so that a reason is never an earlier call's
    std::optional<fs::path> path = platform::TryGetModulePath();
    // Read straight after the failed call, before anything else can overwrite the thread's last
    // error.
    if (!path) error = platform::GetLastError();
    return path;
  };
  // A borrowed pointer: `installer` above owns the registry and has to live until detection
  // returns.
  sources.installer = installer.get();
  sources.component_code = common::kServiceComponentCode;
  return DetectInstallationMode(sources);
}

bool IsNativeAmd64(const platform::MachineProbe& probe) { return probe.IsNativeX64(); }

}  // namespace kivovpn::client
