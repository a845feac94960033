// Code signatures of program files: a trailer appended to the signed file, verified with OpenSSL
// against the machine's trust anchors. Stands in for Authenticode.
//
// Layout of a signed file:
//   content ‖ CMS ‖ u32 little-endian length of the CMS ‖ the 8 bytes "KVSIG001"
// where CMS is a DER SignedData over the content: detached, SHA-256, one signer, the signing
// certificate included (and any intermediate certificates of its chain).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/byte_source.h"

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

// What a file was when it was looked at: identity, size, both times, owner and mode. Any write,
// rename over, change of owner or mode gives another stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint32_t owner = 0;
  uint32_t mode = 0;
  auto operator<=>(const FileStamp&) const = default;
};

// The trust anchors of one folder, parsed once: the PEM certificates in its ".pem" files (only
// files that pass the trust rule, in a folder whose chain passes it, count).
class TrustAnchors {
 public:
  explicit TrustAnchors(const std::filesystem::path& folder);
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // The stamps taken before parsing: the folders above the anchor folder by identity, owner and
  // mode alone (what their trust rests on; their other entries come and go), then the anchor
  // folder and its ".pem" files whole.
  const std::vector<FileStamp>& stamps() const { return stamps_; }

  // True while nothing the anchors came from changed: every stamp is still what it was. The
  // folder is listed again only when its own stamp moved, as it does with every entry added,
  // removed or renamed in it. Where the kernel tells of changes as they happen, asking costs one
  // look at what it told since the anchors were parsed.
  bool IsCurrent(const std::filesystem::path& folder) const;

 private:
  friend uint32_t VerifyCodeSignature(const ByteSource&, const TrustAnchors&,
                                      std::vector<uint8_t>*);
  struct Store;
  struct Watch;
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> anchor_files_;
  std::vector<FileStamp> stamps_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Watch> watch_;  // absent where the kernel cannot watch: the stamps are compared
};

// Verifies the file's signature against the anchors. Returns 0 when valid (and fills
// `signer_subject` with the DER subject name of the signing certificate), kTrustENoSignature
// without a trailer, kTrustEBadDigest when the trailer is damaged, the CMS does not parse or does
// not verify over the content, kCertEUntrustedRoot when the signing certificate does not chain to
// an anchor (or is not valid now), and kCertEWrongUsage when it chains but is not for code signing
// (no extended key usage naming code signing). Reads the content in chunks; never loads the file
// whole.
uint32_t VerifyCodeSignature(const ByteSource& file, const TrustAnchors& anchors,
                             std::vector<uint8_t>* signer_subject);

// The same against the anchors of `anchor_folder`, parsed for this call alone.
uint32_t VerifyCodeSignature(const ByteSource& file, const std::filesystem::path& anchor_folder,
                             std::vector<uint8_t>* signer_subject);

}  // namespace kivovpn::platform
