/*
 * Turns device settings into the text request that configures a WireGuard device, and the device's
 * replies back into values. Building finishes its checks before the first byte is written, so the
 * caller gets a whole request or nothing. Both readers cut the reply into lines with SplitLines,
 * whose views point into the reply's own bytes, and then parse strictly: one line of unexpected
 * form discards the whole result.
 */
#include "windows/runner/platform/network/wireguard_uapi.h"

#include <charconv>
#include <string_view>

#include "windows/runner/platform/core/lower_hex.h"

namespace kivovpn::platform {
namespace {

constexpr size_t kKeySize = 32;

void Append(SecretBytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void AppendHex(SecretBytes& out, std::span<const uint8_t> key) { AppendLowerHex(out, key); }

// Each text becomes one key=value line of the request, so a line break inside it would add a
// further line, read as another setting.
bool SingleLine(std::string_view text) {
  return !text.empty() && text.find_first_of("\n\r=") == std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// HexValue refuses upper-case digits. The pair "1f" gives 1 << 4 | 15 = 31. On failure the key may
// be partly filled, so the caller must drop it.
bool ReadHexKey(std::string_view text, WireGuardKey& key) {
  if (text.size() != 2 * kKeySize) return false;
  for (size_t i = 0; i < kKeySize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

template <typename T>
bool ReadNumber(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or plus sign and reports a number too large for T, so 65536
  // fails for a 16-bit port. Comparing stop with end refuses trailing text, as in "12x".
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  return !text.empty() && error == std::errc() && stop == end;
}

// Splits the reply into its lines up to the empty one that ends it; false when it does not end so.
bool SplitLines(std::span<const uint8_t> reply, std::vector<std::string_view>& lines) {
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // For "errno=0\n\n" the second round finds the empty line at 8 and start becomes 9, the
    // reply's size. Bytes after the empty line make the reply invalid.
    if (line.empty()) return start == text.size();
    lines.push_back(line);
  }
}

}  // namespace

std::optional<SecretBytes> BuildWireGuardSetRequest(const WireGuardDeviceSettings& settings) {
  const WireGuardPeerSettings& peer = settings.peer;
  if (settings.private_key.size() != kKeySize ||
      (peer.preshared_key && peer.preshared_key->size() != kKeySize) ||
      !SingleLine(peer.endpoint)) {
    return std::nullopt;
  }
  for (const std::string& allowed : peer.allowed_ips) {
    if (!SingleLine(allowed)) return std::nullopt;
  }
  SecretBytes out;
  Append(out, "set=1\nprivate_key=");
  AppendHex(out, settings.private_key);
  Append(out, "\nlisten_port=" + std::to_string(settings.listen_port));
  Append(out, "\nfwmark=" + std::to_string(settings.fwmark));
  // Each piece starts with the newline that ends the line before it. Lines after public_key apply
  // to that peer, so the device's settings must come first.
  Append(out, "\nreplace_peers=true\npublic_key=");
  AppendHex(out, peer.public_key);
  if (peer.preshared_key) {
    Append(out, "\npreshared_key=");
    AppendHex(out, *peer.preshared_key);
  }
  Append(out, "\nendpoint=" + peer.endpoint);
  Append(out, "\npersistent_keepalive_interval=" + std::to_string(peer.persistent_keepalive_s));
  Append(out, "\nreplace_allowed_ips=true");
  for (const std::string& allowed : peer.allowed_ips) Append(out, "\nallowed_ip=" + allowed);
  Append(out, "\n\n");
  return out;
}

std::optional<WireGuardDeviceState> ReadWireGuardGetReply(std::span<const uint8_t> reply) {
  std::vector<std::string_view> lines;
  if (!SplitLines(reply, lines) || lines.empty() || lines.back() != "errno=0") return std::nullopt;
  lines.pop_back();
  WireGuardDeviceState state;
  WireGuardPeerState* peer = nullptr;
  for (const std::string_view line : lines) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool ok = true;
    if (key == "public_key") {
      // A repeated key starts another entry; nothing is merged. emplace_back may move the vector's
      // elements, so peer is set anew here and no older pointer stays in use.
      peer = &state.peers.emplace_back();
      ok = ReadHexKey(value, peer->public_key);
    } else if (peer == nullptr) {
      // The device's own lines; its private key is neither kept nor checked.
      if (key == "fwmark") {
        ok = ReadNumber(value, state.fwmark);
      } else if (key == "listen_port") {
        ok = ReadNumber(value, state.listen_port);
      } else {
        ok = key == "private_key";
      }
    } else if (key == "tx_bytes") {
      ok = ReadNumber(value, peer->tx_bytes);
    } else if (key == "rx_bytes") {
      ok = ReadNumber(value, peer->rx_bytes);
    } else if (key == "last_handshake_time_sec") {
      ok = ReadNumber(value, peer->last_handshake_sec);
    } else if (key == "last_handshake_time_nsec") {
      ok = ReadNumber(value, peer->last_handshake_nsec);
    } else {
      // The peer's other settings (endpoint, allowed IPs, keepalive, protocol version, preshared
      // key) are the caller's own configuration: not read back.
      ok = key == "endpoint" || key == "allowed_ip" || key == "persistent_keepalive_interval" ||
           key == "protocol_version" || key == "preshared_key";
    }
    if (!ok) return std::nullopt;
  }
  return state;
}

// A non-zero errno is still a well-formed reply, so the caller must look at the value; nullopt
// means only that the form was wrong.
std::optional<int64_t> ReadWireGuardSetReply(std::span<const uint8_t> reply) {
  std::vector<std::string_view> lines;
  if (!SplitLines(reply, lines) || lines.size() != 1 || !lines[0].starts_with("errno=")) {
    return std::nullopt;
  }
  int64_t value = 0;
  if (!ReadNumber(lines[0].substr(6), value)) return std::nullopt;
  return value;
}

}  // namespace kivovpn::platform
