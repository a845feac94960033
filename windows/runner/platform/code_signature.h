// Code signatures of program files: a trailer appended to the signed file, verified with OpenSSL
// against the machine's trust anchors. Stands in for Authenticode.
//
// Layout of a signed file:
//   content ‖ CMS ‖ u32 little-endian length of the CMS ‖ the 8 bytes "KVSIG001"
// where CMS is a DER SignedData over the content: detached, SHA-256, one signer, the signing
// certificate included (and any intermediate certificates of its chain).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/byte_source.h"

namespace kivovpn::platform {

inline constexpr std::string_view kSignatureMagic = "KVSIG001";
inline constexpr uint64_t kSignatureFooterSize = 12;        // the length and the magic
inline constexpr uint32_t kMaxSignatureSize = 1024 * 1024;  // bound of the CMS

enum class TrailerState {
  kAbsent,   // no magic at the end: the file is not signed
  kDamaged,  // the magic is there but the length is 0, above kMaxSignatureSize or beyond the file
  kPresent,
};

struct SignatureTrailer {
  uint64_t content_size = 0;  // the signed bytes: [0, content_size)
  uint64_t signature_offset = 0;
  uint32_t signature_size = 0;
};

// Locates the trailer at the end of the file; fills `trailer` only for kPresent.
TrailerState FindSignatureTrailer(const ByteSource& file, SignatureTrailer& trailer);

// Verifies the file's signature against the anchors: the PEM certificates in the files of
// `anchor_folder` (only files that pass the trust rule, in a folder whose chain passes it, count).
// Returns 0 when valid (and fills `signer_subject` with the DER subject name of the signing
// certificate), kTrustENoSignature without a trailer, kTrustEBadDigest when the trailer is damaged,
// the CMS does not parse or does not verify over the content, and kCertEUntrustedRoot when the
// signing certificate does not chain to an anchor (or is not valid now). Reads the content in
// chunks; never loads the file whole. Keeps no state between calls.
uint32_t VerifyCodeSignature(const ByteSource& file, const std::filesystem::path& anchor_folder,
                             std::vector<uint8_t>* signer_subject);

}  // namespace kivovpn::platform
