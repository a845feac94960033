#include "windows/runner/ovpn/data_channel_keys.h"

namespace kivovpn::ovpn {
namespace {

// Each direction owns 128 bytes: a 64-byte cipher area, then a 64-byte area whose first bytes
// are the implicit IV (an HMAC key for non-AEAD ciphers, which we do not speak).
constexpr size_t kDirectionSize = 128;
constexpr size_t kIvAreaOffset = 64;

DataChannelDirectionKey Slice(std::span<const uint8_t> material, size_t offset,
                              size_t key_size) {
  const std::span<const uint8_t> direction = material.subspan(offset, kDirectionSize);
  const std::span<const uint8_t> key = direction.first(key_size);
  const std::span<const uint8_t> iv = direction.subspan(kIvAreaOffset, kImplicitIvSize);
  return {platform::SecretBytes(key.begin(), key.end()),
          platform::SecretBytes(iv.begin(), iv.end())};
}

}  // namespace

std::optional<DataChannelKeys> DataChannelKeys::FromKeyMaterial(
    std::span<const uint8_t> key_material, const DataChannelCipher& cipher,
    DataChannelRole role) {
  if (key_material.size() != kDataChannelKeyMaterialSize ||
      cipher.key_size() > kIvAreaOffset) {
    return std::nullopt;
  }
  const size_t send_at = role == DataChannelRole::kClient ? 0 : kDirectionSize;
  const size_t receive_at = role == DataChannelRole::kClient ? kDirectionSize : 0;
  return DataChannelKeys{Slice(key_material, send_at, cipher.key_size()),
                         Slice(key_material, receive_at, cipher.key_size())};
}

}  // namespace kivovpn::ovpn
