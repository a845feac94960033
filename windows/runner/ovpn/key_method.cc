/*
 * Builds the client's key method 2 block and reads the server's, with text in both carried behind
 * a 16-bit length. The builder takes random material such as Generate makes, fills a local buffer
 * and moves it to the caller only once every check has passed. The reader takes the fields in
 * order and gives up at the first that is short or wrong. BuildPeerInfo checks name and value
 * pairs and joins them into lines of text.
 */
#include "windows/runner/ovpn/key_method.h"

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"
#include "windows/runner/platform/core/random.h"

namespace kivovpn::ovpn {
namespace {

constexpr uint8_t kKeyMethod2 = 2;
constexpr uint8_t kKeyMethodMask = 0x0F;

bool RandomSecret(size_t size, platform::SecretBytes& out) {
  out.assign(size, 0);
  return platform::SecureRandomBytes(out);
}

// The length counts the closing NUL: "abc" becomes 4, the three letters, then 0. Empty text is a
// bare zero length without a NUL, and it returns before the limit is looked at, so a limit of 0
// works for the unused fields.
template <typename Buffer>
bool AppendString(Buffer& out, std::string_view text, size_t max_with_nul) {
  if (text.empty()) {
    AppendU16(out, 0);
    return true;
  }
  if (text.size() + 1 > max_with_nul || text.find('\0') != std::string_view::npos) return false;
  AppendU16(out, static_cast<uint16_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return true;
}

bool ReadString(ByteReader& reader, std::string& out) {
  uint16_t size = 0;
  std::span<const uint8_t> bytes;
  if (!reader.ReadU16(size) || !reader.ReadBytes(size, bytes)) return false;
  // An empty span has no last byte, so the zero length must be dealt with before bytes.back() is
  // called.
  if (size == 0) {
    out.clear();
    return true;
  }
  if (bytes.back() != 0) return false;
  out.assign(bytes.begin(), bytes.end() - 1);
  return true;
}

bool ReadSecret(ByteReader& reader, size_t size, platform::SecretBytes& out) {
  std::span<const uint8_t> bytes;
  if (!reader.ReadBytes(size, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<ClientKeySource> ClientKeySource::Generate() {
  ClientKeySource source;
  if (!RandomSecret(kPreMasterSize, source.pre_master) ||
      !RandomSecret(kKeyRandomSize, source.random1) ||
      !RandomSecret(kKeyRandomSize, source.random2)) {
    return std::nullopt;
  }
  return source;
}

bool BuildClientKeyMethod2(const ClientKeySource& source, std::string_view options,
                           std::string_view peer_info, platform::SecretBytes& out) {
  platform::SecretBytes block;
  // One allocation for the whole block.
  block.reserve(kMaxKeyMethodBlockSize + kMaxOptionsStringSize);
  AppendU32(block, 0);
  AppendU8(block, kKeyMethod2);
  AppendBytes(block, std::span<const uint8_t>(source.pre_master));
  AppendBytes(block, std::span<const uint8_t>(source.random1));
  AppendBytes(block, std::span<const uint8_t>(source.random2));
  const bool ok = AppendString(block, options, kMaxOptionsStringSize) &&
                  AppendString(block, {}, 0) &&  // username: certificate authentication only
                  AppendString(block, {}, 0) &&  // password
                  AppendString(block, peer_info, kMaxKeyMethodBlockSize);
  // Each string can be within its own limit and the block still too long. The fixed fields take 4
  // + 1 + 48 + 32 + 32 = 117 bytes and the four lengths 8 more, which leaves 1923 for the options
  // and peer-info with their NULs.
  if (!ok || block.size() > kMaxKeyMethodBlockSize) return false;
  out = std::move(block);
  return true;
}

std::optional<ServerKeyMethod2> ParseServerKeyMethod2(std::span<const uint8_t> block) {
  ByteReader reader(block);
  uint32_t literal = 1;
  uint8_t method = 0;
  // Only the low four bits of the method byte count: 0x12 is taken as method 2, 0x13 is refused.
  if (!reader.ReadU32(literal) || literal != 0 || !reader.ReadU8(method) ||
      (method & kKeyMethodMask) != kKeyMethod2) {
    return std::nullopt;
  }
  ServerKeyMethod2 parsed;
  if (!ReadSecret(reader, kKeyRandomSize, parsed.random1) ||
      !ReadSecret(reader, kKeyRandomSize, parsed.random2) ||
      !ReadString(reader, parsed.options)) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> BuildPeerInfo(
    std::span<const std::pair<std::string, std::string>> lines, std::string& bad) {
  std::string text;
  for (const auto& [name, value] : lines) {
    bool ok = (name.starts_with("IV_") || name.starts_with("UV_")) && name.size() > 3;
    for (char c : name) ok = ok && IsNameChar(c);
    // The range leaves out the line feed, so a value can't end its line early and start another
    // pair.
    for (char c : value) ok = ok && c >= 0x20 && c <= 0x7E;
    if (!ok) {
      bad = name;
      return std::nullopt;
    }
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace kivovpn::ovpn
