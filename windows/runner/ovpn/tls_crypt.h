// Wraps and unwraps control packets with a tls-crypt key (Kc): the clear header and the body are
// authenticated with HMAC-SHA256, the body is encrypted with AES-256-CTR under the tag, and
// incoming packets pass a replay check on their packet id and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/openssl_owners.h"
#include "windows/runner/ovpn/replay_window.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

inline constexpr size_t kTlsCryptTagSize = 32;
// Opcode byte, session id, packet id, time: sent in clear, covered by the tag.
inline constexpr size_t kTlsCryptHeaderSize = kControlHeaderSize + 4 + 4;
inline constexpr size_t kTlsCryptMinPacketSize = kTlsCryptHeaderSize + kTlsCryptTagSize;
// The first packet id a tls-crypt-v2 client sends: its top byte tells the server the client
// can do the stateless cookie exchange.
inline constexpr uint32_t kTlsCryptV2ClientFirstPacketId = 0x0F000001;

// Which half of Kc sends: the client sends with key[1] and receives with key[0].
enum class TlsCryptRole { kClient, kServer };

struct UnwrappedControl {
  ControlHeader header;
  uint32_t packet_id = 0;
  uint32_t time = 0;
};

class TlsCrypt {
 public:
  // `time` is the sender's time field (whole seconds, fixed for the life of the counter);
  // `first_packet_id` the id of the first packet wrapped. nullopt if Kc is not 256 bytes or
  // OpenSSL cannot provide the algorithms. `wrapped_key` (WKc) is appended to the packets
  // that must carry it; empty for a peer that never sends it.
  static std::optional<TlsCrypt> Create(TlsCryptRole role, std::span<const uint8_t> kc,
                                        std::vector<uint8_t> wrapped_key, uint32_t time,
                                        uint32_t first_packet_id, const platform::Clock& clock);

  // Appends header | tag | ciphertext of `body` (and WKc after a client's V3 hard reset or
  // WKC_V1 packet) to `out`. False when the packet id counter is spent or OpenSSL fails.
  bool Wrap(const ControlHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& out);

  // Authenticates and decrypts a packet that holds nothing after its ciphertext; the body goes
  // to `body` (replaced). nullopt for anything short, forged, tampered with or replayed.
  std::optional<UnwrappedControl> Unwrap(std::span<const uint8_t> packet,
                                         std::vector<uint8_t>& body);

  uint32_t next_packet_id() const { return next_packet_id_; }

 private:
  TlsCrypt(const platform::Clock& clock) : replay_(clock) {}
  bool ComputeTag(std::span<const uint8_t> key, std::span<const uint8_t> header,
                  std::span<const uint8_t> body, uint8_t (&tag)[kTlsCryptTagSize]) const;
  bool ApplyCtr(std::span<const uint8_t> key, const uint8_t* iv, std::span<const uint8_t> in,
                uint8_t* out) const;

  platform::SecretBytes send_cipher_key_;
  platform::SecretBytes send_hmac_key_;
  platform::SecretBytes receive_cipher_key_;
  platform::SecretBytes receive_hmac_key_;
  std::vector<uint8_t> wrapped_key_;
  bool sends_wrapped_key_ = false;
  uint32_t time_ = 0;
  uint32_t next_packet_id_ = 0;
  bool counter_spent_ = false;
  ReplayWindow replay_;
  UniqueMac mac_;
  UniqueCipher cipher_;
  UniqueCipherContext cipher_context_;
};

}  // namespace kivovpn::ovpn
