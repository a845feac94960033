// One direction of one key state's data channel, ready to seal or to open: the cipher context
// takes the key once, so each packet only sets its nonce (packet id and the implicit IV).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/ovpn/data_channel_keys.h"
#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {

enum class DataDirection : uint8_t { kSeal, kOpen };

class DataDirectionContext {
 public:
  static constexpr size_t kPacketIdSize = 4;

  // Null when the key does not fit the cipher or OpenSSL refuses it.
  static std::unique_ptr<DataDirectionContext> Create(const DataChannelCipher& cipher,
                                                      const DataChannelDirectionKey& key,
                                                      DataDirection direction);
  ~DataDirectionContext();
  DataDirectionContext(const DataDirectionContext&) = delete;
  DataDirectionContext& operator=(const DataDirectionContext&) = delete;

  DataDirection direction() const { return direction_; }

  // Encrypts `plaintext` into `ciphertext` (as many bytes; it may be the same memory) and
  // writes the tag. False for a context made to open.
  bool Seal(std::span<const uint8_t, kPacketIdSize> packet_id, std::span<const uint8_t> aad,
            std::span<const uint8_t> plaintext, uint8_t* ciphertext,
            std::span<uint8_t, kDataChannelTagSize> tag);
  // Decrypts `ciphertext` into `plaintext` (as many bytes; it may be the same memory); false
  // unless the tag verifies, and then `plaintext` holds nothing to use. False for a context
  // made to seal.
  bool Open(std::span<const uint8_t, kPacketIdSize> packet_id, std::span<const uint8_t> aad,
            std::span<const uint8_t, kDataChannelTagSize> tag, std::span<const uint8_t> ciphertext,
            uint8_t* plaintext);

 private:
  using Nonce = std::array<uint8_t, kDataChannelNonceSize>;

  DataDirectionContext(UniqueCipherContext context, DataDirection direction)
      : context_(std::move(context)), direction_(direction) {}
  Nonce MakeNonce(std::span<const uint8_t, kPacketIdSize> packet_id) const;
  // Sets the packet's nonce and runs the AAD and `in` through the cipher into `out`.
  bool Start(std::span<const uint8_t, kPacketIdSize> packet_id, std::span<const uint8_t> aad,
             std::span<const uint8_t> in, uint8_t* out, size_t& written);
  // Ends the packet (for opening, this checks the tag): true when all `expected` bytes came out.
  bool Finish(uint8_t* out, size_t written, size_t expected);

  // Freeing the context clears the expanded key with it.
  UniqueCipherContext context_;
  DataDirection direction_;
  std::array<uint8_t, kImplicitIvSize> implicit_iv_{};
};

}  // namespace kivovpn::ovpn
