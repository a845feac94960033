// The data channel's keys for one key state: per direction the cipher key and the implicit IV
// (the nonce's last 8 bytes), cut from the 256 bytes of key material the handshake exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

inline constexpr size_t kDataChannelKeyMaterialSize = 256;
inline constexpr size_t kImplicitIvSize = 8;

// Which half of the key material sends: the client sends with the first 128 bytes.
enum class DataChannelRole { kClient, kServer };

struct DataChannelDirectionKey {
  platform::SecretBytes cipher_key;   // cipher.key_size() bytes
  platform::SecretBytes implicit_iv;  // kImplicitIvSize bytes
};

struct DataChannelKeys {
  DataChannelDirectionKey send;
  DataChannelDirectionKey receive;

  // nullopt unless `key_material` is exactly kDataChannelKeyMaterialSize bytes.
  static std::optional<DataChannelKeys> FromKeyMaterial(std::span<const uint8_t> key_material,
                                                        const DataChannelCipher& cipher,
                                                        DataChannelRole role);
};

}  // namespace kivovpn::ovpn
