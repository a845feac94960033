/*
 * Turns the bytes of the configuration file into a TunnelConfiguration, strictly: the first thing
 * it does not accept ends the parse with no result. ParseTunnelConfiguration walks the lines,
 * tracks the current section and the keys already seen, and gives each value to ReadValue, which
 * picks the reader for that key. Those readers build on the small helpers for numbers, lists,
 * prefixes and endpoints. NetworkOf and the two format functions work on the parsed values and are
 * also used outside the parse.
 */
#include "windows/runner/service/wireguard/tunnel_configuration.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::wireguard {
namespace {

using platform::IpAddress;
using platform::IpFamily;
using platform::IpPrefix;

// Both bounds are accepted values.
constexpr uint32_t kMinMtu = 576;
constexpr uint32_t kMaxMtu = 65535;

enum class Section { kNone, kInterface, kPeer };

// Strips spaces only; a tab stays in the text and makes the comparison or number that follows
// fail.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The whole text must be digits that fit T. For a uint16_t, "51820" is read, while "70000"
// overflows, "80x" stops early and "+80" does not start with a digit, so these are refused.
template <typename T>
bool ReadNumber(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  return !text.empty() && error == std::errc() && stop == end;
}

// Gives one item more than there are commas, empty ones included: "a, b" gives "a" and "b", and
// "a," gives "a" and an empty item for the reader to judge.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t comma = text.find(',');
    items.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

uint8_t MaxPrefix(IpFamily family) { return family == IpFamily::kIpv4 ? 32 : 128; }

// Without a slash, find gives npos, so substr takes the whole text as the address and the family's
// full length stays.
std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  const auto address = platform::ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpPrefix prefix{*address, MaxPrefix(address->family)};
  if (slash != std::string_view::npos) {
    uint8_t length = 0;
    // The limit is still the family's maximum at this point, so "/33" is refused for IPv4 and
    // accepted for IPv6.
    if (!ReadNumber(text.substr(slash + 1), length) || length > prefix.length) return std::nullopt;
    prefix.length = length;
  }
  return prefix;
}

// Items read before a bad one stay in the output; that does no harm because the caller then drops
// the whole configuration.
template <typename T, typename Read>
bool ReadList(std::string_view text, std::vector<T>& out, Read read) {
  for (const std::string_view item : SplitList(text)) {
    const std::optional<T> value = read(item);
    if (!value) return false;
    out.push_back(*value);
  }
  return true;
}

std::optional<TunnelEndpoint> ParseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[2001:db8::1]:51820" the closing bracket is at index 12, so the host is the 11
    // characters from index 1 and the port starts at index 14.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is taken, so an IPv6 address without brackets splits as well; the family
    // check below then refuses it.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  TunnelEndpoint endpoint;
  const auto address = platform::ParseIpAddress(host);
  if (!address || (address->family == IpFamily::kIpv6) != text.starts_with('[') ||
      !ReadNumber(port, endpoint.port) || endpoint.port == 0) {
    return std::nullopt;
  }
  endpoint.address = *address;
  return endpoint;
}

// One key's value into the configuration; false for a bad value or a key of another section.
bool ReadValue(Section section, std::string_view key, std::string_view value,
               TunnelConfiguration& out) {
  if (section == Section::kInterface) {
    if (key == "PrivateKey") {
      // The buffer gets its full size first, because the decoder writes straight into it and the
      // key needs no intermediate copy.
      out.private_key = platform::SecretBytes(kWireGuardKeySize);
      return DecodeWireGuardKey(value, std::span<uint8_t, kWireGuardKeySize>(out.private_key.data(), kWireGuardKeySize));
    }
    // Host bits are kept here, unlike in AllowedIPs, since they are part of the interface's own
    // address.
    if (key == "Address") return ReadList(value, out.addresses, ParsePrefix);
    if (key == "DNS") return ReadList(value, out.dns_servers, platform::ParseIpAddress);
    if (key == "MTU") return ReadNumber(value, out.mtu) && out.mtu >= kMinMtu && out.mtu <= kMaxMtu;
    return false;
  }
  // Only the peer section can get here: the caller refuses a key that comes before any section.
  if (key == "PublicKey") return DecodeWireGuardKey(value, out.peer_public_key);
  if (key == "PresharedKey") {
    out.preshared_key = platform::SecretBytes(kWireGuardKeySize);
    return DecodeWireGuardKey(value, std::span<uint8_t, kWireGuardKeySize>(out.preshared_key->data(), kWireGuardKeySize));
  }
  if (key == "AllowedIPs") {
    const auto read = [](std::string_view item) -> std::optional<IpPrefix> {
      const auto prefix = ParsePrefix(item);
      if (!prefix) return std::nullopt;
      // TunnelRouteTableFor compares ranges for equality, which works only when the host bits are
      // zero.
      return NetworkOf(*prefix);
    };
    return ReadList(value, out.allowed_ips, read);
  }
  if (key == "Endpoint") {
    const auto endpoint = ParseEndpoint(value);
    if (endpoint) out.endpoint = *endpoint;
    return endpoint.has_value();
  }
  if (key == "PersistentKeepalive") return ReadNumber(value, out.persistent_keepalive_s);
  return false;
}

}  // namespace

std::optional<TunnelConfiguration> ParseTunnelConfiguration(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxTunnelConfigurationSize) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The length is given explicitly because the set contains a NUL, which would otherwise end it
  // after the carriage return. These characters are refused anywhere in the file, inside values
  // too.
  if (text.find_first_of(std::string_view("\r\0#;", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  TunnelConfiguration out;
  Section section = Section::kNone;
  bool interface_seen = false;
  bool peer_seen = false;
  // One list serves both sections, as no key name belongs to both.
  std::vector<std::string> seen_keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line feed; start then goes past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (Trim(line).empty()) continue;
    // Compared untrimmed, so a header with a space around it is no header and fails below for want
    // of an equals sign.
    if (line == "[Interface]") {
      if (interface_seen) return std::nullopt;
      interface_seen = true;
      section = Section::kInterface;
      continue;
    }
    if (line == "[Peer]") {
      if (!interface_seen || peer_seen) return std::nullopt;
      peer_seen = true;
      section = Section::kPeer;
      continue;
    }
    // The first equals sign splits the line, so the padding at the end of a Base64 key stays in
    // the value.
    const size_t equals = line.find('=');
    if (section == Section::kNone || equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (value.empty() || std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end()) {
      return std::nullopt;
    }
    seen_keys.emplace_back(key);
    if (!ReadValue(section, key, value, out)) return std::nullopt;
  }
  const auto has = [&](std::string_view key) {
    return std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end();
  };
  // A peer section implies an interface section before it, so only the peer is tested. Keys left
  // out of this test keep the defaults of the structure.
  if (!peer_seen || !has("PrivateKey") || !has("Address") || !has("PublicKey") ||
      !has("AllowedIPs") || !has("Endpoint")) {
    return std::nullopt;
  }
  return out;
}

IpPrefix NetworkOf(IpPrefix prefix) {
  for (size_t bit = prefix.length; bit < prefix.address.bytes.size() * 8; ++bit) {
    prefix.address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return prefix;
}

std::string FormatTunnelEndpoint(const TunnelEndpoint& endpoint) {
  const std::string host = platform::FormatIpAddress(endpoint.address);
  const std::string port = std::to_string(endpoint.port);
  return endpoint.address.family == IpFamily::kIpv6 ? "[" + host + "]:" + port : host + ":" + port;
}

std::string FormatIpPrefix(const IpPrefix& prefix) {
  return platform::FormatIpAddress(prefix.address) + "/" + std::to_string(prefix.length);
}

}  // namespace kivovpn::wireguard
