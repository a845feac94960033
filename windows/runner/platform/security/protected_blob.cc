/*
 * Lays out and takes apart the byte format of sealed blobs; no encryption happens here.
 * ParseProtectedBlob checks the fixed header and returns spans into the given bytes, while
 * LayOutProtectedBlob builds a blob with zeroed room for the sealed parts and runs the parser over
 * it to find them. Both results point into the blob's storage, so they dangle once it is resized
 * or freed.
 */
#include "windows/runner/platform/security/protected_blob.h"

#include <algorithm>
#include <array>

namespace kivovpn::platform {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'K', 'V', 'D', 'P'};
constexpr uint32_t kVersion = 1;
constexpr size_t kVersionOffset = 4;
constexpr size_t kDescriptionSizeOffset = 8;
constexpr size_t kFixedHeaderSize = 12;
// 12 + 12 + 16 = 40 bytes: a blob with an empty description and empty ciphertext.
constexpr size_t kSmallestBlob = kFixedHeaderSize + kProtectedBlobNonceSize + kProtectedBlobTagSize;

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t ReadU32(std::span<const uint8_t, 4> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<ProtectedBlobView> ParseProtectedBlob(std::span<const uint8_t> blob) {
  // The size test comes first because the magic comparison and the subspans need those bytes to
  // exist.
  if (blob.size() < kSmallestBlob || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) ||
      ReadU32(blob.subspan(kVersionOffset).first<4>()) != kVersion) {
    return std::nullopt;
  }
  const size_t description_size = ReadU32(blob.subspan(kDescriptionSizeOffset).first<4>());
  // Compared against what is left rather than added to, so no forged length can wrap.
  if (description_size > kMaxProtectedBlobDescriptionBytes || description_size % 2 != 0 ||
      description_size > blob.size() - kSmallestBlob) {
    return std::nullopt;
  }
  const size_t header_size = kFixedHeaderSize + description_size;
  ProtectedBlobView view;
  view.header = blob.first(header_size);
  view.description = blob.subspan(kFixedHeaderSize, description_size);
  view.nonce = blob.subspan(header_size, kProtectedBlobNonceSize);
  // The bound on description_size leaves room for nonce and tag, so this length cannot go below
  // zero. A 60-byte blob with a 14-byte description has 60 - 26 - 12 - 16 = 6 bytes here.
  view.ciphertext =
      blob.subspan(header_size + kProtectedBlobNonceSize,
                   blob.size() - header_size - kProtectedBlobNonceSize - kProtectedBlobTagSize);
  view.tag = blob.last(kProtectedBlobTagSize);
  return view;
}

std::optional<ProtectedBlobSlots> LayOutProtectedBlob(std::u16string_view description,
                                                      size_t ciphertext_size,
                                                      std::vector<uint8_t>& blob) {
  blob.clear();
  // Counted in UTF-16 units, so at most 2048; the second test keeps the resize below from
  // overflowing.
  if (description.size() > kMaxProtectedBlobDescriptionBytes / 2 ||
      ciphertext_size > blob.max_size() - kSmallestBlob - kMaxProtectedBlobDescriptionBytes) {
    return std::nullopt;
  }
  blob.assign(kMagic.begin(), kMagic.end());
  AppendU32(blob, kVersion);
  AppendU32(blob, static_cast<uint32_t>(description.size() * 2));
  for (const char16_t unit : description) {
    blob.push_back(static_cast<uint8_t>(unit & 0xff));
    blob.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // The new bytes are zero. This must stay the last change of size, since the returned spans point
  // into this storage.
  blob.resize(blob.size() + kProtectedBlobNonceSize + ciphertext_size + kProtectedBlobTagSize);
  // The positions come from the parser, so what is sealed is laid out as what is opened.
  const std::optional<ProtectedBlobView> view = ParseProtectedBlob(blob);
  if (!view) {
    blob.clear();
    return std::nullopt;
  }
  // Rebuilds a read-only span as a writable one from its offset in blob, with no cast that drops
  // const.
  const auto writable = [&blob](std::span<const uint8_t> part) {
    return std::span<uint8_t>(blob.data() + (part.data() - blob.data()), part.size());
  };
  return ProtectedBlobSlots{view->header, writable(view->nonce), writable(view->ciphertext),
                            writable(view->tag)};
}

}  // namespace kivovpn::platform
