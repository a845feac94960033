/*
 * Decides whether two opened program files belong together by running its checks in a fixed order:
 * image format, version block, presence of a signature, then chain and signer. The first check
 * that either file fails ends the comparison, and its code goes both to the caller's pointer and
 * to the thread's last error.
 */
#include "windows/runner/common/integrity/same_version_and_signer.h"

#include <vector>

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

bool Refuse(uint32_t error, uint32_t* code) {
  if (code != nullptr) *code = error;
  platform::SetLastError(error);
  return false;
}

bool HasVersion(const OpenedFile& file, const RuntimeVersion& expected) {
  RuntimeVersion version;
  return ReadFileVersion(file, version, /*require_product_name=*/true) && version == expected;
}

}  // namespace

bool SameVersionAndSigner(const OpenedFile& reference, const OpenedFile& other,
                          const RuntimeVersion& expected, uint32_t* code,
                          const platform::SystemPaths& paths) {
  if (!IsX64Image(reference.file()) || !IsX64Image(other.file())) {
    return Refuse(platform::kErrorBadExeFormat, code);
  }
  // Each file is compared with `expected`, not with the other, so two files that share some other
  // version are refused too.
  if (!HasVersion(reference, expected) || !HasVersion(other, expected)) {
    return Refuse(platform::kErrorRevisionMismatch, code);
  }
  if (QuerySignatureStatus(reference, paths) == platform::kTrustENoSignature ||
      QuerySignatureStatus(other, paths) == platform::kTrustENoSignature) {
    return Refuse(platform::kErrorAccessDenied, code);
  }
  std::vector<uint8_t> reference_signer;
  std::vector<uint8_t> other_signer;
  if (!VerifyAuthenticodeChain(reference, reference_signer, nullptr, true, paths) ||
      !VerifyAuthenticodeChain(other, other_signer, nullptr, true, paths) ||
      !SignerNameMatches(reference_signer, other_signer)) {
    return Refuse(platform::kErrorAccessDenied, code);
  }
  // Success writes only the caller's code; this function does not reset the thread's last error.
  if (code != nullptr) *code = platform::kErrorSuccess;
  return true;
}

}  // namespace kivovpn::integrity
