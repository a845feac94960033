/*
 * Translates update names into codes from a fixed vocabulary and tells whether a given code
 * belongs to it. Operation and mode names map to themselves, status names go through a table of
 * pairs, and a name found in neither becomes "unknown". Each code these lookups can return is also
 * listed in the vocabulary, and a change to the tables has to keep it so.
 */
#include "app/account/windows_update_trace_codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kivovpn::app {
namespace {

constexpr std::string_view kUnknown = "unknown";

// The left side must equal what NameOf gives for the status, letter for letter; a status renamed
// only there would come out as "unknown". The right side is the code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStatusCodes = {{
    {"idle", "idle"},
    {"checking", "checking"},
    {"available", "available"},
    {"noUpdate", "no_update"},
    {"downloading", "downloading"},
    {"ready", "ready"},
    {"installing", "installing"},
    {"launched", "launched"},
    {"error", "error"},
    {"unsupported", "unsupported"},
    {"disabledForTesting", "disabled_for_testing"},
}};

constexpr std::array<std::string_view, 4> kOperations = {"check", "prepare", "install", "discard"};
constexpr std::array<std::string_view, 3> kModes = {"installed", "portable", "unavailable"};

// The size is written out, so it has to change with the list: too small does not compile, and too
// large leaves empty entries at the end, which would make Contains accept empty text.
constexpr std::array<std::string_view, 67> kValues = {
    "check",
    "prepare",
    "install",
    "discard",
    "installed",
    "portable",
    "unavailable",
    "idle",
    "checking",
    "available",
    "no_update",
    "downloading",
    "ready",
    "installing",
    "launched",
    "error",
    "unsupported",
    "disabled_for_testing",
    "noupdate",
    "disabledfortesting",
    "unknown",
    "already_launched",
    "operation_in_progress",
    "disposed",
    "manual_installation",
    "automatic",
    "matched",
    "changed",
    "newer",
    "not_newer",
    "no_release",
    "not_prepared",
    "supported",
    "no_callback",
    "update_application_architecture_mismatch",
    "update_application_open_failed",
    "update_application_signature_invalid",
    "update_archive_extract_failed",
    "update_archive_invalid",
    "update_archive_too_large",
    "update_archive_unsafe",
    "update_busy",
    "update_cancelled",
    "update_changed",
    "update_download_empty",
    "update_download_http_error",
    "update_download_network_error",
    "update_download_redirect_rejected",
    "update_download_timeout",
    "update_download_too_large",
    "update_download_url_invalid",
    "update_hash_mismatch",
    "update_installer_manual",
    "update_network_timeout",
    "update_package_architecture_mismatch",
    "update_package_mode_mismatch",
    "update_package_version_mismatch",
    "update_portable_manifest_invalid",
    "update_portable_manual",
    "update_portable_replace_failed",
    "update_portable_target_invalid",
    "update_prepare_failed",
    "update_publisher_mismatch",
    "update_signature_invalid",
    "update_uac_cancelled",
    "update_untrusted_publisher",
    "update_version_mismatch",
};

template <size_t N>
std::string_view OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? kUnknown : *found;
}

}  // namespace

std::string_view WindowsUpdateTraceCodes::Operation(std::string_view name) {
  return OneOf(kOperations, name);
}

std::string_view WindowsUpdateTraceCodes::InstallationMode(std::string_view name) {
  return OneOf(kModes, name);
}

// Looks up the left side only: "noUpdate" gives "no_update", but "no_update" itself gives
// "unknown".
std::string_view WindowsUpdateTraceCodes::Status(std::string_view name) {
  for (const auto& [status, code] : kStatusCodes) {
    if (status == name) return code;
  }
  return kUnknown;
}

// The span refers to a constant with static storage, so callers may keep it.
std::span<const std::string_view> WindowsUpdateTraceCodes::Values() { return kValues; }

// An exact comparison in which case matters: "no_update" is contained, "noUpdate" is not.
bool WindowsUpdateTraceCodes::Contains(std::string_view code) {
  return std::find(kValues.begin(), kValues.end(), code) != kValues.end();
}

}  // namespace kivovpn::app
