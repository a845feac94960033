// The layout of a data-protection blob: magic "KVDP", u32 version, u32 description bytes, the
// UTF-16LE description, a nonce, the ciphertext and a tag. Sealing and opening both go through
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivovpn::platform {

inline constexpr size_t kProtectedBlobNonceSize = 12;
inline constexpr size_t kProtectedBlobTagSize = 16;
// Far above any description in use; keeps a forged length from meaning anything.
inline constexpr size_t kMaxProtectedBlobDescriptionBytes = 4096;

// The parts of a blob, as spans into it.
struct ProtectedBlobView {
  std::span<const uint8_t> header;       // magic to end of description: the associated data
  std::span<const uint8_t> description;  // UTF-16LE
  std::span<const uint8_t> nonce;
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t> tag;
};

// The parts of a blob being sealed, for the sealer to fill in.
struct ProtectedBlobSlots {
  std::span<const uint8_t> header;
  std::span<uint8_t> nonce;
  std::span<uint8_t> ciphertext;
  std::span<uint8_t> tag;
};

// Splits a blob into its parts; nullopt for anything but a whole blob of the known version with
// an even description of at most kMaxProtectedBlobDescriptionBytes.
std::optional<ProtectedBlobView> ParseProtectedBlob(std::span<const uint8_t> blob);

// Makes blob a blob of the description with a zeroed nonce, ciphertext_size bytes of ciphertext
// and tag; nullopt (blob empty) when the description or the size cannot be laid out.
std::optional<ProtectedBlobSlots> LayOutProtectedBlob(std::u16string_view description,
                                                      size_t ciphertext_size,
                                                      std::vector<uint8_t>& blob);

}  // namespace kivovpn::platform
