/*
 * Decides whether a program file counts as this client, by path first and by signer second. The
 * own signer is read once, when the identity is built, and kept; Matches reads the other file's
 * signer afresh on each call that gets past the path comparison. Both go through ClientSigner, so
 * the two files meet the same conditions.
 */
#include "windows/runner/client/host/instance_identity.h"

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
namespace {

// The signer of a client program file: empty unless it opens as one regular file, carries the
// product name and its signature verifies.
std::vector<uint8_t> ClientSigner(const std::filesystem::path& path,
                                  const platform::SystemPaths& paths) {
  std::vector<uint8_t> signer;
  if (!IsClientImageName(path)) return signer;
  integrity::OpenedFile file;
  integrity::RuntimeVersion version;
  if (!integrity::OpenRegularFile(file, path, /*lock_folders=*/false) ||
      !integrity::ReadFileVersion(file, version, /*require_product_name=*/true) ||
      !integrity::VerifyAuthenticodeChain(file, signer, nullptr, false, paths)) {
    // Drops whatever a failed step left behind, because Matches takes a non-empty signer as a
    // known one.
    signer.clear();
  }
  return signer;
}

}  // namespace

bool IsClientImageName(const std::filesystem::path& path) {
  return path.filename() == runtime::kClientProgramName;
}

InstanceIdentity InstanceIdentity::OfThisProgram(const platform::SystemPaths& paths) {
  // An unknown module path becomes an empty one, with which Matches refuses every path.
  return OfProgram(platform::TryGetModulePath().value_or(std::filesystem::path()), paths);
}

InstanceIdentity InstanceIdentity::OfProgram(const std::filesystem::path& own_path,
                                             const platform::SystemPaths& paths) {
  std::vector<uint8_t> signer;
  if (!own_path.empty()) signer = ClientSigner(own_path, paths);
  return InstanceIdentity(own_path, std::move(signer), paths);
}

bool InstanceIdentity::Matches(const std::filesystem::path& path) const {
  if (own_path_.empty() || path.empty()) return false;
  // Compares paths alone, so it holds even when the own signer is unknown.
  if (path == own_path_) return true;
  // Without an own signer no other path can match, and two empty signers are never compared.
  if (signer_.empty() || !IsClientImageName(path)) return false;
  const std::vector<uint8_t> other = ClientSigner(path, paths_);
  return integrity::SignerNameMatches(signer_, other);
}

}  // namespace kivovpn::client
