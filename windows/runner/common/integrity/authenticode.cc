/*
 * Both signature queries run through Verify, which reads the held file instead of opening its path
 * again and passes it to the platform verifier with the machine's trust anchors. One query returns
 * the bare status; the other also collects the signer's subject, which SignerNameMatches can
 * compare with another file's.
 */
#include "windows/runner/common/integrity/authenticode.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/code_signature.h"

namespace kivovpn::integrity {
namespace {

constexpr size_t kMaxSubjectSize = 65536;

uint32_t Verify(const OpenedFile& file, const platform::SystemPaths& paths,
                std::vector<uint8_t>* subject) {
  if (!file.IsOpen()) return platform::kTrustENoSignature;
  const platform::HeldFileSource source(file.file());
  if (!source.ok()) return platform::kTrustENoSignature;
  return platform::VerifyCodeSignature(source, paths.TrustAnchors(), subject);
}

}  // namespace

uint32_t QuerySignatureStatus(const OpenedFile& file, const platform::SystemPaths& paths) {
  return Verify(file, paths, nullptr);
}

bool VerifyAuthenticodeChain(const OpenedFile& file, std::vector<uint8_t>& signer_subject,
                             uint32_t* status, bool /*refresh_revocation*/,
                             const platform::SystemPaths& paths) {
  signer_subject.clear();
  uint32_t result = Verify(file, paths, &signer_subject);
  // A good signature whose subject is empty or above 65536 bytes becomes a refusal, so success
  // guarantees a subject that can be compared.
  if (result == platform::kErrorSuccess &&
      (signer_subject.empty() || signer_subject.size() > kMaxSubjectSize)) {
    result = platform::kCertEUntrustedRoot;
  }
  if (result != platform::kErrorSuccess) signer_subject.clear();
  if (status != nullptr) *status = result;
  return result == platform::kErrorSuccess;
}

// Two empty subjects do not match, so two files that both failed verification do not count as
// having the same signer.
bool SignerNameMatches(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return !a.empty() && !b.empty() && std::ranges::equal(a, b);
}

}  // namespace kivovpn::integrity
