// Code-signature verification of held program files against the machine's trust anchors
// (SystemPaths::TrustAnchors), and the comparison of two signers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::integrity {

// The verification status of the file's signature: 0, kTrustENoSignature, kTrustEBadDigest or
// kCertEUntrustedRoot (see platform/code_signature.h). A closed file gives kTrustENoSignature.
uint32_t QuerySignatureStatus(const OpenedFile& file, const platform::SystemPaths& paths =
                                                          platform::SystemPaths::FromEnvironment());

// True when the signature is valid and chains to an anchor; `signer_subject` then holds the DER
// subject name of the signing certificate (1..65536 bytes) and is emptied otherwise. `status`, when
// given: 0 on success, else the verification status (kCertEUntrustedRoot when no other applies).
// `refresh_revocation` is kept for the callers: the anchors carry no revocation data to refresh.
bool VerifyAuthenticodeChain(
    const OpenedFile& file, std::vector<uint8_t>& signer_subject, uint32_t* status = nullptr,
    bool refresh_revocation = false,
    const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

// True when both subject names are present and byte for byte equal.
bool SignerNameMatches(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kivovpn::integrity
