// The key method 2 blocks exchanged inside TLS once the handshake is done: the client's random
// material, options string and peer-info out, the server's randoms and options string in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

inline constexpr size_t kPreMasterSize = 48;
inline constexpr size_t kKeyRandomSize = 32;
// The peer reads each block with one 2048-byte read.
inline constexpr size_t kMaxKeyMethodBlockSize = 2048;
inline constexpr size_t kMaxOptionsStringSize = 512;  // with its NUL

// The client's random material of one key state (used again by the older key derivation).
struct ClientKeySource {
  platform::SecretBytes pre_master;  // kPreMasterSize
  platform::SecretBytes random1;     // kKeyRandomSize
  platform::SecretBytes random2;     // kKeyRandomSize
  // Fresh random material; nullopt if the generator fails.
  static std::optional<ClientKeySource> Generate();
};

struct ServerKeyMethod2 {
  platform::SecretBytes random1;
  platform::SecretBytes random2;
  std::string options;  // without its NUL
};

// The client block with no username and password. False (nothing written) when the options
// string or peer-info is too long or the block would pass kMaxKeyMethodBlockSize.
bool BuildClientKeyMethod2(const ClientKeySource& source, std::string_view options,
                           std::string_view peer_info, platform::SecretBytes& out);

// Reads the server block; the parts after the options string may be absent. nullopt for a
// wrong literal or key method, a short block, or a string without its NUL.
std::optional<ServerKeyMethod2> ParseServerKeyMethod2(std::span<const uint8_t> block);

// NAME=value lines, each ending in a line feed. Names must be IV_/UV_ followed by letters,
// digits and underscores; values printable ASCII. Empty when a pair breaks the rule (`bad`
// names it).
std::optional<std::string> BuildPeerInfo(
    std::span<const std::pair<std::string, std::string>> lines, std::string& bad);

}  // namespace kivovpn::ovpn
