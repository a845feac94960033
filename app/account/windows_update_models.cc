/*
 * Checks and converts the update feature's outside data: names to and from enumerations, version
 * text, the manifest's JSON object and the desktop client's environment map. Both readers test the
 * plain fields first and parse the version last, so an object is built only from input that passed
 * in full, and the first failing check decides the message. Hash text is lowered on reading, which
 * lets releases be compared by plain equality later.
 */
#include "app/account/windows_update_models.h"

#include <cstddef>
#include <utility>

#include "app/account/utf16_length.h"
#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

// This table and the three after it are indexed by enumerator value, so their order must follow
// the enum declarations in the header. A new enumerator needs its name at the same position, or
// Named returns the wrong text or reads past the end.
constexpr std::array<std::string_view, 11> kStatusNames = {
    "idle",       "checking", "available", "noUpdate",    "downloading",       "ready",
    "installing", "launched", "error",     "unsupported", "disabledForTesting"};
constexpr std::array<std::string_view, 4> kOperationNames = {"check", "prepare", "install",
                                                             "discard"};
constexpr std::array<std::string_view, 2> kPackageNames = {"installer", "portable"};
constexpr std::array<std::string_view, 3> kModeNames = {"installed", "portable", "unavailable"};

constexpr std::array<uint32_t, 3> kVersionMaxima = {255, 255, 65535};
// Five digits reach 99999 at most, so the sum in Parse fits 32 bits before the range is checked.
constexpr size_t kMaxVersionPartDigits = 5;
// Counted in UTF-16 units, unlike the release notes, whose limit is in bytes.
constexpr size_t kMaxDownloadUrlUnits = 8192;
constexpr size_t kMaxReleaseNotesBytes = 16384;
constexpr int64_t kMaxWindowsBuild = 2147483647;

template <typename Enum, size_t N>
std::string_view Named(const std::array<std::string_view, N>& names, Enum value) {
  return names[static_cast<size_t>(value)];
}

bool HasControlOrSpace(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// "^https://[^/?#]*@", case-insensitive.
bool NamesUserInformation(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !platform::EqualsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const size_t at = rest.find('@');
  return at != std::string_view::npos &&
         rest.substr(0, at).find_first_of("/?#") == std::string_view::npos;
}

bool IsSha256Text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const char lower = platform::LowerAscii(c);
    if (!platform::IsDigit(c) && !(lower >= 'a' && lower <= 'f')) return false;
  }
  return true;
}

// A JSON integer within [minimum, maximum]; a float such as 2.0 is not one.
std::optional<int64_t> IntegerIn(const Json& value, int64_t minimum, int64_t maximum) {
  // Unsigned values are compared before the cast, because one above the signed range, such as
  // 18446744073709551615, would turn into -1. The maximum must not be negative, as it is converted
  // to unsigned here. This branch comes first since is_number_integer is also true for unsigned
  // numbers.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(maximum)) return std::nullopt;
    const auto signed_number = static_cast<int64_t>(number);
    return signed_number >= minimum ? std::optional<int64_t>(signed_number) : std::nullopt;
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto number = value.get<int64_t>();
  return number >= minimum && number <= maximum ? std::optional<int64_t>(number) : std::nullopt;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view NameOf(WindowsUpdateStatus status) { return Named(kStatusNames, status); }
std::string_view NameOf(UpdateOperation operation) { return Named(kOperationNames, operation); }
std::string_view NameOf(WindowsUpdatePackage package) { return Named(kPackageNames, package); }
std::string_view NameOf(WindowsInstallationMode mode) { return Named(kModeNames, mode); }

std::string ToString(WindowsUpdateStatus status) {
  return "WindowsUpdateStatus." + std::string(NameOf(status));
}
std::string ToString(UpdateOperation operation) {
  return "UpdateOperation." + std::string(NameOf(operation));
}
std::string ToString(WindowsUpdatePackage package) {
  return "WindowsUpdatePackage." + std::string(NameOf(package));
}
std::string ToString(WindowsInstallationMode mode) {
  return "WindowsInstallationMode." + std::string(NameOf(mode));
}

// The reverse of NameOf for modes: the position in the table is the enumerator's value. Case
// matters, so "Portable" gives nothing.
std::optional<WindowsInstallationMode> InstallationModeNamed(std::string_view name) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<WindowsInstallationMode>(i);
  }
  return std::nullopt;
}

WindowsUpdateVersion WindowsUpdateVersion::Parse(std::string_view text) {
  std::array<uint32_t, 3> parts{};
  size_t start = 0;
  for (size_t index = 0; index < parts.size(); ++index) {
    const size_t dot = text.find('.', start);
    const bool last = index + 1 == parts.size();
    // The last part runs to the end; every other one ends at a dot.
    if (last != (dot == std::string_view::npos)) throw FormatError(kInvalidWindowsUpdateVersion);
    const std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > kMaxVersionPartDigits) {
      throw FormatError(kInvalidWindowsUpdateVersion);
    }
    uint32_t value = 0;
    for (const char c : part) {
      if (!platform::IsDigit(c)) throw FormatError(kInvalidWindowsUpdateVersion);
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > kVersionMaxima[index]) throw FormatError(kInvalidWindowsUpdateVersion);
    parts[index] = value;
    // After the last part dot is npos and this wraps to 0, which does not matter because the loop
    // ends there.
    start = dot + 1;
  }
  return WindowsUpdateVersion(parts);
}

// Compares numbers and not text, from the most significant part down, so 1.10.0 is newer than
// 1.9.0.
int WindowsUpdateVersion::CompareTo(const WindowsUpdateVersion& other) const {
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i] ? -1 : 1;
  }
  return 0;
}

std::string WindowsUpdateVersion::ToString() const {
  return std::to_string(parts_[0]) + "." + std::to_string(parts_[1]) + "." +
         std::to_string(parts_[2]);
}

WindowsUpdateRelease::WindowsUpdateRelease(WindowsUpdateVersion version, HttpsUri download_url,
                                           std::string sha256, std::string release_notes,
                                           std::optional<int64_t> min_windows_build,
                                           WindowsUpdatePackage package)
    : version_(version),
      download_url_(std::move(download_url)),
      sha256_(std::move(sha256)),
      release_notes_(std::move(release_notes)),
      min_windows_build_(min_windows_build),
      package_(package) {}

// The order of the checks fixes which message a manifest with several faults gets: field shapes
// first, then the address, then the version. The package comes from the caller, not from the
// object, and decides which file endings are accepted.
WindowsUpdateRelease WindowsUpdateRelease::FromJson(const Json& object,
                                                    WindowsUpdatePackage package) {
  const std::optional<std::string> version = TextMember(object, "version");
  const std::optional<std::string> url = TextMember(object, "download_url");
  // User information is refused on the raw text, before the address is parsed, so it gets the
  // manifest message and not the URL one.
  if (!version || !url || Utf16Length(*url) > kMaxDownloadUrlUnits || HasControlOrSpace(*url) ||
      NamesUserInformation(*url)) {
    throw FormatError(kInvalidWindowsUpdateManifest);
  }
  const std::optional<std::string> sha256 = TextMember(object, "sha256");
  if (!sha256 || !IsSha256Text(*sha256)) throw FormatError(kInvalidWindowsUpdateManifest);
  const std::optional<std::string> notes = TextMember(object, "release_notes");
  if (!notes || ContainsNul(*notes) || notes->size() > kMaxReleaseNotesBytes) {
    throw FormatError(kInvalidWindowsUpdateManifest);
  }
  std::optional<int64_t> min_windows_build;
  if (const Json* build = FindMember(object, "min_windows_build")) {
    // Present means an integer: a null is no way to say "none".
    min_windows_build = IntegerIn(*build, 1, kMaxWindowsBuild);
    if (!min_windows_build) throw FormatError(kInvalidWindowsUpdateManifest);
  }

  std::optional<HttpsUri> uri = ParseHttpsUri(*url);
  if (!uri) throw FormatError(kInvalidWindowsUpdateUrl);
  // Only the path is tested, in lower case, so "/Setup.EXE" passes for an installer. An ".msi" is
  // accepted here as well, though it is later reported as a manual installation.
  const std::string path = platform::LowerAscii(uri->path);
  const bool kind_matches = package == WindowsUpdatePackage::kPortable
                                ? EndsWith(path, ".zip")
                                : EndsWith(path, ".exe") || EndsWith(path, ".msi");
  if (!kind_matches) throw FormatError(kInvalidWindowsUpdateUrl);

  return WindowsUpdateRelease(WindowsUpdateVersion::Parse(*version), std::move(*uri),
                              platform::LowerAscii(*sha256), *notes, min_windows_build, package);
}

// FromJson admits just ".zip" for the portable kind and ".exe" or ".msi" for the installer, so for
// a release it returns, exactly one of this and RequiresManualInstallation is true. Accepting
// another ending there means deciding here which side it falls on.
bool WindowsUpdateRelease::SupportsAutomaticUpdate() const {
  const std::string path = platform::LowerAscii(download_url_.path);
  return package_ == WindowsUpdatePackage::kPortable ? EndsWith(path, ".zip")
                                                     : EndsWith(path, ".exe");
}

bool WindowsUpdateRelease::RequiresManualInstallation() const {
  return package_ == WindowsUpdatePackage::kInstaller &&
         EndsWith(platform::LowerAscii(download_url_.path), ".msi");
}

// Release notes are left out, so a manifest that only rewords them still names the same download.
// A changed minimum build does make it a different one.
bool WindowsUpdateRelease::SameArtifact(const WindowsUpdateRelease& other) const {
  return version_ == other.version_ && download_url_ == other.download_url_ &&
         sha256_ == other.sha256_ && package_ == other.package_ &&
         min_windows_build_ == other.min_windows_build_;
}

WindowsUpdateEnvironment WindowsUpdateEnvironment::FromMap(const codec::TypedValueMap& map) {
  const codec::TypedValue* version = codec::Find(map, "version");
  const codec::TypedValue* build = codec::Find(map, "windows_build");
  const codec::TypedValue* arch = codec::Find(map, "arch");
  const codec::TypedValue* mode = codec::Find(map, "installation_mode");
  // Presence and text type are settled first, because the code below dereferences what AsString
  // returns. The build is only checked for presence here; its type and range follow once it is
  // read as an integer.
  if (version == nullptr || !version->IsString() || build == nullptr || arch == nullptr ||
      !arch->IsString() || mode == nullptr || !mode->IsString()) {
    throw FormatError(kInvalidWindowsUpdateEnvironment);
  }
  const std::optional<int64_t> build_number = build->AsInt64();
  const std::string& arch_text = *arch->AsString();
  const std::optional<WindowsInstallationMode> installation_mode =
      InstallationModeNamed(*mode->AsString());
  if (!build_number || *build_number < 1 || *build_number > kMaxWindowsBuild ||
      (arch_text != "x64" && arch_text != "x86" && arch_text != "arm64") || !installation_mode) {
    throw FormatError(kInvalidWindowsUpdateEnvironment);
  }
  // The version is parsed last, so its own message appears only when the rest of the map is valid.
  return WindowsUpdateEnvironment{WindowsUpdateVersion::Parse(*version->AsString()), *build_number,
                                  arch_text, *installation_mode};
}

}  // namespace kivovpn::app
