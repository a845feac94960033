// The failure codes and stages that the portable package's extraction and checks report.
#pragma once

#include <string_view>

namespace kivovpn::update {

inline constexpr std::string_view kStagePortableHash = "portable_hash";
inline constexpr std::string_view kStagePortableArchive = "portable_archive";
inline constexpr std::string_view kStagePortableExtract = "portable_extract";
// Set by the bundle checks for the folder itself and for its single files: target, listing, size,
// image, signature, signer and version.
inline constexpr std::string_view kStagePortableBundle = "portable_bundle";
// Set together with the manifest code below, also when a required file is absent from the bundle.
inline constexpr std::string_view kStagePortableManifest = "portable_manifest";
inline constexpr std::string_view kStagePortableHelperCopy = "portable_helper_copy";

inline constexpr std::string_view kCodeHashMismatch = "update_hash_mismatch";
inline constexpr std::string_view kCodeArchiveInvalid = "update_archive_invalid";
inline constexpr std::string_view kCodeArchiveTooLarge = "update_archive_too_large";
// In the bundle checks this also covers a file that cannot be opened, is empty, repeats a name
// apart from case, or takes the total past its limit.
inline constexpr std::string_view kCodeArchiveUnsafe = "update_archive_unsafe";
inline constexpr std::string_view kCodeArchiveExtractFailed = "update_archive_extract_failed";
inline constexpr std::string_view kCodePortableTargetInvalid = "update_portable_target_invalid";
inline constexpr std::string_view kCodePortableManifestInvalid = "update_portable_manifest_invalid";
inline constexpr std::string_view kCodeSignatureInvalid = "update_signature_invalid";
inline constexpr std::string_view kCodePublisherMismatch = "update_publisher_mismatch";
// Reported when a program's version cannot be read as well as when it differs.
inline constexpr std::string_view kCodePackageVersionMismatch = "update_package_version_mismatch";
// Covers both a signed image for another machine and an application module with the wrong ELF
// header.
inline constexpr std::string_view kCodePackageArchitectureMismatch =
    "update_package_architecture_mismatch";
inline constexpr std::string_view kCodeStorageFailed = "update_storage_failed";
inline constexpr std::string_view kCodeBusy = "update_busy";

}  // namespace kivovpn::update
