// The program's signature checks: the verification status of one file, and whether the running
// program itself carries a valid signature.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::runtime {

// 0 for a valid signature that chains to a trust anchor; kTrustENoSignature for a file without
// one; kTrustEBadDigest or kCertEUntrustedRoot otherwise; the open's own error when the file
// cannot be opened as a regular file.
uint32_t VerifyFileSignature(const std::filesystem::path& path, const platform::SystemPaths& paths);

// The same status through a verifier that keeps its verdict while the file and the trust anchors
// stay as they were: a program checked again and again is digested once.
uint32_t VerifyFileSignature(const std::filesystem::path& path,
                             integrity::SignatureVerifier& signatures);

// True when the running program's own file verifies with status 0.
bool VerifyOwnSignature(const platform::SystemPaths& paths);

}  // namespace kivovpn::runtime
