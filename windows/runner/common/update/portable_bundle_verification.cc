/*
 * Decides whether an extracted folder is a complete bundle of one version. VerifyPortableBundle
 * lists the tree, then CheckBundleFiles opens and tests each file and moves it into a map keyed by
 * lower-case name. The manifest checks take the launcher and the runtime manifest text back out of
 * that map without testing the lookup, so the required-files loop has to run before them. The
 * first check that fails fills the shared UpdateFailure and ends the work. VerifyStagedTree comes
 * last, works from its own fresh listing, and can also be called alone with a list of entries.
 */
#include "windows/runner/common/update/portable_bundle_verification.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/common/portable_package/portable_manifest.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/common/update/staged_tree.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::update {
namespace {

// 1 GiB, the bound on the sum of the file sizes found and, separately, on the sum of the sizes
// listed in a manifest. A total of exactly this value still passes.
constexpr uint64_t kMaxBundleBytes = 1073741824;
constexpr std::array<uint8_t, 4> kElfMagic = {0x7F, 'E', 'L', 'F'};
// Length of the ELF64 file header. Bytes 4, 5 and 6 hold class, byte order and version; the
// machine number takes bytes 18 and 19.
constexpr size_t kElfHeaderBytes = 64;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfLittleEndian = 1;
constexpr uint8_t kElfCurrentVersion = 1;
constexpr size_t kElfMachineAt = 18;
constexpr std::string_view kSharedObjectExtension = ".so";

using OpenedByName = std::map<std::string, integrity::OpenedFile, std::less<>>;

// Lets a check record its failure and return in one statement. Only the signature test passes a
// trust status; the other callers leave it 0.
bool InBundle(UpdateFailure* failure, std::string_view code, int32_t trust_status = 0) {
  return SetUpdateFailure(failure, code, kStagePortableBundle, 0, trust_status);
}

// Manifest problems share one code and stage. `error` carries the number given by the runtime
// manifest loader or the runtime file check, and stays 0 where a plain comparison failed.
bool ManifestInvalid(UpdateFailure* failure, uint32_t error = 0) {
  return SetUpdateFailure(failure, kCodePortableManifestInvalid, kStagePortableManifest, error);
}

// Compares the whole relative path, which the caller must have lowered. "kivovpn-update" matches,
// but "tools/kivovpn-update" does not and gets no signer or version test.
bool IsBundleProgram(std::string_view lowered) {
  return std::find(kBundlePrograms.begin(), kBundlePrograms.end(), lowered) !=
         kBundlePrograms.end();
}

bool StartsWithElfMagic(const platform::HeldFile& file) {
  std::array<uint8_t, kElfMagic.size()> head{};
  const std::optional<size_t> got = file.ReadSome(0, head);
  // A file of fewer than four bytes gives a short count and is simply not ELF; that alone does not
  // fail the bundle.
  return got && *got == head.size() && head == kElfMagic;
}

// The application module must be a 64-bit little-endian x86-64 ELF file.
bool HasX8664ElfHeader(const platform::HeldFile& file) {
  std::array<uint8_t, kElfHeaderBytes> header{};
  if (!file.ReadAt(0, header)) return false;
  return std::equal(kElfMagic.begin(), kElfMagic.end(), header.begin()) &&
         header[4] == kElfClass64 && header[5] == kElfLittleEndian &&
         header[6] == kElfCurrentVersion &&
         platform::LoadLe16(header, kElfMachineAt) == platform::kMachineX86_64;
}

// Programs are tested as images whatever their first bytes, since here they carry no extension
// that would mark them.
bool IsImageToTest(const platform::HeldFile& file, std::string_view lowered) {
  // The extension is taken from the last path component, so a dot in a folder name has no effect:
  // "a.so/readme" has the leaf "readme" and no extension. A name such as "libx.so.3" has the
  // extension ".3", so there it is the ELF magic that brings the file under the image test.
  const size_t slash = lowered.rfind('/');
  const std::string_view leaf =
      slash == std::string_view::npos ? lowered : lowered.substr(slash + 1);
  return IsBundleProgram(lowered) || FileExtension(leaf) == kSharedObjectExtension ||
         StartsWithElfMagic(file);
}

// Tests run from general to specific: machine type and signature chain for each image, then signer
// and version for the bundle's programs alone. `lowered` decides which group the file belongs to.
bool CheckImage(const integrity::OpenedFile& file, std::string_view lowered,
                const integrity::RuntimeVersion& expected_version,
                std::span<const uint8_t> expected_signer, const platform::SystemPaths& paths,
                UpdateFailure* failure) {
  if (!integrity::IsX64Image(file.file())) {
    return InBundle(failure, kCodePackageArchitectureMismatch);
  }
  std::vector<uint8_t> signer;
  uint32_t status = 0;
  // Fills `signer`, which the publisher comparison below needs, so the chain has to be verified
  // first. On failure `status` travels to the caller as the trust status.
  if (!integrity::VerifyAuthenticodeChain(file, signer, &status, false, paths)) {
    return InBundle(failure, kCodeSignatureInvalid, static_cast<int32_t>(status));
  }
  // Libraries stop here: they need a valid chain but may come from another publisher and carry
  // their own version numbers.
  if (!IsBundleProgram(lowered)) return true;
  if (!integrity::SignerNameMatches(signer, expected_signer)) {
    return InBundle(failure, kCodePublisherMismatch);
  }
  integrity::RuntimeVersion version;
  // A program from the right signer but of another release fails here, so an older signed build
  // cannot pass as the announced version.
  if (!integrity::ReadFileVersion(file, version, /*require_product_name=*/true) ||
      version != expected_version) {
    return InBundle(failure, kCodePackageVersionMismatch);
  }
  return true;
}

// Fills `opened` with the files that passed, in listing order. When it returns false the map holds
// only the files before the failing one.
bool CheckBundleFiles(const std::filesystem::path& bundle, const std::vector<std::string>& files,
                      const integrity::RuntimeVersion& expected_version,
                      std::span<const uint8_t> expected_signer, const platform::SystemPaths& paths,
                      OpenedByName& opened, UpdateFailure* failure) {
  uint64_t total = 0;
  for (const std::string& relative : files) {
    integrity::OpenedFile file;
    if (!integrity::OpenRegularFile(file, bundle / relative, /*lock_folders=*/true)) {
      return InBundle(failure, kCodeArchiveUnsafe);
    }
    // Held folders would pin nothing here (see OpenRegularFile); one descriptor per file keeps a
    // bundle of 1024 files within the descriptor limit.
    file.held().clear();
    const std::optional<uint64_t> size = file.Size();
    // An empty file is refused like one whose size cannot be read, so a bundle can hold no
    // zero-length file of any kind.
    if (!size || *size == 0) return InBundle(failure, kCodeArchiveUnsafe);
    total += *size;
    // The sum is tested after each file, before its contents are examined, so an oversized bundle
    // stops at the file that crosses the limit.
    if (total > kMaxBundleBytes) return InBundle(failure, kCodeArchiveUnsafe);
    std::string lowered = platform::LowerAscii(relative);
    // Names are compared without case: "Readme.txt" beside "README.TXT" is two files on a
    // case-sensitive volume but one key here, and the second is refused.
    if (opened.contains(lowered)) return InBundle(failure, kCodeArchiveUnsafe);

    if (IsImageToTest(file.file(), lowered) &&
        !CheckImage(file, lowered, expected_version, expected_signer, paths, failure)) {
      return false;
    }
    // This is an extra test. The module's ".so" extension has already sent it through CheckImage,
    // and its header must also match field by field.
    if (lowered == kApplicationModuleName && !HasX8664ElfHeader(file.file())) {
      return InBundle(failure, kCodePackageArchitectureMismatch);
    }
    // The open file moves into the map only after its tests, since they still use both `file` and
    // `lowered`.
    opened.emplace(std::move(lowered), std::move(file));
  }
  return true;
}

// The runtime manifest of the launcher: the announced version, and every runtime file of the
// bundle with its size and digest; `portable-runtime.manifest` is its text.
bool CheckRuntimeManifest(const std::filesystem::path& bundle, const OpenedByName& opened,
                          const integrity::RuntimeVersion& expected_version,
                          UpdateFailure* failure) {
  runtime::RuntimeManifest manifest;
  uint32_t code = 0;
  // Dereferences the lookup directly, which holds only because VerifyPortableBundle has already
  // found each required name in `opened`.
  if (!runtime::LoadRuntimeManifestResource(opened.find(kRuntimeLauncherName)->second, &manifest,
                                            &code)) {
    return ManifestInvalid(failure, code);
  }
  if (manifest.version != expected_version) return ManifestInvalid(failure);
  {
    std::vector<integrity::OpenedFile> runtime_files;
    if (!runtime::OpenVerifiedManifestFiles(bundle, manifest, runtime_files, code)) {
      return ManifestInvalid(failure, code);
    }
  }  // the runtime files are closed again here
  const integrity::OpenedFile& text = opened.find(kPortableRuntimeManifestName)->second;
  // The shipped text file must have the digest of the manifest loaded from the launcher, so the
  // two copies cannot differ by even one byte.
  if (!integrity::HashFileSha256(text.file(), manifest.digest)) return ManifestInvalid(failure);
  return true;
}

bool CheckPortableManifest(const std::filesystem::path& bundle, const OpenedByName& opened,
                           const integrity::RuntimeVersion& expected_version,
                           UpdateFailure* failure) {
  const platform::HeldFileSource source(opened.find(kRuntimeLauncherName)->second.file());
  const std::optional<platform::ExecutableImage> image = platform::ExecutableImage::Read(source);
  // `source.ok()` is tested as well as the image, so that a read error behind the parser also
  // counts as a failure.
  if (!source.ok() || !image) return ManifestInvalid(failure);
  const std::optional<std::vector<uint8_t>> text = image->LoadResource(
      portable::kPortableManifestResourceId, portable::kMaxPortableManifestBytes);
  portable::PortableManifest manifest;
  // The short circuit matters: `text` is dereferenced only when the resource was found, and the
  // version is compared only after parsing succeeded.
  if (!text || !portable::ParsePortableManifest(*text, manifest) ||
      manifest.version != expected_version) {
    return ManifestInvalid(failure);
  }
  return VerifyStagedTree(bundle, manifest.entries, failure);
}

}  // namespace

std::string_view FileExtension(std::string_view name) {
  // ".." needs its own test: its last dot is at index 1, so the rule below would return "." for
  // it.
  if (name == "." || name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

bool VerifyPortableBundle(const std::filesystem::path& bundle,
                          const integrity::RuntimeVersion& expected_version,
                          std::span<const uint8_t> expected_signer, UpdateFailure* failure,
                          const platform::SystemPaths& paths) {
  ResetUpdateFailure(failure);
  if (!CheckPortableTarget(bundle)) return InBundle(failure, kCodePortableTargetInvalid);
  std::vector<std::string> files;
  if (!ListTreeFiles(bundle, files)) return InBundle(failure, kCodeArchiveUnsafe);

  OpenedByName opened;
  if (!CheckBundleFiles(bundle, files, expected_version, expected_signer, paths, opened, failure)) {
    return false;
  }
  // The marker is not in this list because CheckPortableTarget has already read it. Passing this
  // loop is what makes the direct map lookups in both manifest checks valid.
  for (const std::string_view required : kRequiredBundleFiles) {
    if (!opened.contains(required)) return ManifestInvalid(failure);
  }
  return CheckRuntimeManifest(bundle, opened, expected_version, failure) &&
         CheckPortableManifest(bundle, opened, expected_version, failure);
}

bool VerifyStagedTree(const std::filesystem::path& bundle,
                      const std::vector<runtime::ManifestFileEntry>& entries,
                      UpdateFailure* failure) {
  ResetUpdateFailure(failure);
  // The same limit of 1024 applies to the entries as to the files in the tree, and an empty list
  // is refused, so a manifest that lists nothing can never match.
  if (!bundle.is_absolute() || bundle == bundle.root_path() || entries.empty() ||
      entries.size() > kMaxTreeFiles) {
    return ManifestInvalid(failure);
  }
  std::vector<std::string> files;
  if (!ListTreeFiles(bundle, files)) return ManifestInvalid(failure);

  // Points into `entries`, which must stay unchanged while this runs. Keys are the lowered names
  // that the entry check produces.
  std::map<std::string, const runtime::ManifestFileEntry*, std::less<>> listed;
  uint64_t total = 0;
  for (const runtime::ManifestFileEntry& entry : entries) {
    std::string lowered;
    total += entry.size;
    if (!portable::IsValidPortableManifestEntry(entry, lowered) || total > kMaxBundleBytes ||
        !listed.emplace(std::move(lowered), &entry).second) {
      return ManifestInvalid(failure);
    }
  }

  // Keeps the matched files open until the function returns, beyond the loop that hashed them.
  std::vector<integrity::OpenedFile> held;
  size_t matches = 0;
  for (const std::string& relative : files) {
    const std::string lowered = platform::LowerAscii(relative);
    // The launcher carries the manifest, so its own digest cannot be listed in it. The skipped
    // names are not counted as matches either.
    if (portable::IsPortableBundleName(lowered) || lowered == kRuntimeLauncherName) continue;
    // Each entry matches once: two names that differ only in case cannot both count.
    const auto it = listed.find(lowered);
    if (it == listed.end()) return ManifestInvalid(failure);
    integrity::OpenedFile file;
    if (!integrity::OpenRegularFile(file, bundle / relative, /*lock_folders=*/true)) {
      return ManifestInvalid(failure);
    }
    file.held().clear();
    const std::optional<uint64_t> size = file.Size();
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    if (!size || *size != it->second->size ||
        !integrity::HashFileSha256(file.file(), it->second->sha256)) {
      return ManifestInvalid(failure);
    }
    listed.erase(it);
    held.push_back(std::move(file));
    ++matches;
  }
  // The loop catches files with no entry; this catches entries with no file. With three entries
  // and two matching files, `matches` is 2 and the check fails.
  if (matches != entries.size()) return ManifestInvalid(failure);
  return true;
}

}  // namespace kivovpn::update
