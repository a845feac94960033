// What the application knows about its own updates: the feature's enumerations, a release version,
// the account service's update manifest and the installation environment the desktop client
// reports. Every reader checks the whole input and fails with a FormatError of a fixed message.
// Qt-free.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/https_uri.h"
#include "app/model/models.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

enum class WindowsUpdateStatus {
  kIdle,
  kChecking,
  kAvailable,
  kNoUpdate,
  kDownloading,
  kReady,
  kInstalling,
  kLaunched,
  kError,
  kUnsupported,
  kDisabledForTesting,
};

enum class UpdateOperation { kCheck, kPrepare, kInstall, kDiscard };

// The name is the manifest's "package" query value and the prepare call's argument.
enum class WindowsUpdatePackage { kInstaller, kPortable };

// The name is the environment's "installation_mode" value.
enum class WindowsInstallationMode { kInstalled, kPortable, kUnavailable };

// The value's own name ("noUpdate", "portable").
std::string_view NameOf(WindowsUpdateStatus status);
std::string_view NameOf(UpdateOperation operation);
std::string_view NameOf(WindowsUpdatePackage package);
std::string_view NameOf(WindowsInstallationMode mode);

// The enumeration's name, a dot and the value's name ("WindowsUpdateStatus.noUpdate").
std::string ToString(WindowsUpdateStatus status);
std::string ToString(UpdateOperation operation);
std::string ToString(WindowsUpdatePackage package);
std::string ToString(WindowsInstallationMode mode);

// Exact names only.
std::optional<WindowsInstallationMode> InstallationModeNamed(std::string_view name);

inline constexpr char kInvalidWindowsUpdateVersion[] = "Invalid Windows update version.";

// Three numbers: the first two 0..255, the third 0..65535.
class WindowsUpdateVersion {
 public:
  // Three dot-separated parts of 1 to 5 ASCII digits each, within their ranges (leading zeros
  // allowed); FormatError kInvalidWindowsUpdateVersion otherwise.
  static WindowsUpdateVersion Parse(std::string_view text);

  // The sign of the first difference, 0 when equal.
  int CompareTo(const WindowsUpdateVersion& other) const;
  // "1.2.3": leading zeros of the parsed text are not kept.
  std::string ToString() const;
  const std::array<uint32_t, 3>& parts() const { return parts_; }

  friend bool operator==(const WindowsUpdateVersion&, const WindowsUpdateVersion&) = default;

 private:
  explicit WindowsUpdateVersion(std::array<uint32_t, 3> parts) : parts_(parts) {}

  std::array<uint32_t, 3> parts_;
};

inline constexpr char kInvalidWindowsUpdateManifest[] = "Invalid Windows update manifest.";
inline constexpr char kInvalidWindowsUpdateUrl[] = "Invalid Windows update URL.";

// One release as the manifest offers it for the package kind that was asked for.
class WindowsUpdateRelease {
 public:
  // The manifest object's "version", "download_url", "sha256", "release_notes" and
  // "min_windows_build". FormatError kInvalidWindowsUpdateManifest for a missing or malformed
  // field, kInvalidWindowsUpdateUrl for an address that is not a plain https one ending in the
  // package's file kind, kInvalidWindowsUpdateVersion for the version, in that order.
  static WindowsUpdateRelease FromJson(const Json& object, WindowsUpdatePackage package);

  const WindowsUpdateVersion& version() const { return version_; }
  const HttpsUri& download_url() const { return download_url_; }
  // Lower case.
  const std::string& sha256() const { return sha256_; }
  const std::string& release_notes() const { return release_notes_; }
  std::optional<int64_t> min_windows_build() const { return min_windows_build_; }
  WindowsUpdatePackage package() const { return package_; }

  // A package the desktop client can apply itself: a ".zip" for the portable kind, an ".exe" for
  // the installer (the path compared in lower case).
  bool SupportsAutomaticUpdate() const;
  // An installer whose path ends in ".msi": the user installs it.
  bool RequiresManualInstallation() const;
  // The same file to download: everything but the release notes is equal.
  bool SameArtifact(const WindowsUpdateRelease& other) const;

 private:
  WindowsUpdateRelease(WindowsUpdateVersion version, HttpsUri download_url, std::string sha256,
                       std::string release_notes, std::optional<int64_t> min_windows_build,
                       WindowsUpdatePackage package);

  WindowsUpdateVersion version_;
  HttpsUri download_url_;
  std::string sha256_;
  std::string release_notes_;
  std::optional<int64_t> min_windows_build_;
  WindowsUpdatePackage package_;
};

inline constexpr char kInvalidWindowsUpdateEnvironment[] = "Invalid Windows update environment.";

// The running application and computer as the desktop client describes them.
struct WindowsUpdateEnvironment {
  WindowsUpdateVersion version;
  int64_t windows_build = 1;  // 1..2147483647
  std::string arch;           // "x64", "x86" or "arm64"
  WindowsInstallationMode installation_mode = WindowsInstallationMode::kUnavailable;

  // The environment call's map: "version" (text), "windows_build" (an integer in range), "arch"
  // and "installation_mode" (a mode's name); other keys are not read. FormatError
  // kInvalidWindowsUpdateEnvironment for any other shape, kInvalidWindowsUpdateVersion for a
  // version that does not parse.
  static WindowsUpdateEnvironment FromMap(const codec::TypedValueMap& map);

  friend bool operator==(const WindowsUpdateEnvironment&,
                         const WindowsUpdateEnvironment&) = default;
};

}  // namespace kivovpn::app
