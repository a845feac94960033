/*
 * Converts registry names to file names and back, and values to the bytes of their files and back.
 * Both directions are exact inverses for what the readers accept: a stored name or file that
 * decodes would be written again in the same form.
 */
#include "windows/runner/platform/registry/registry_format_linux.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::platform {
namespace {

bool NeedsEscape(unsigned char c, bool first) {
  return c == '/' || c == '%' || c == '\0' || (first && (c == '.' || c == kRegistryValueMarker));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeRegistryName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a negative char shifted right would index before the start of kHex. A '.'
    // (0x2E) in first place becomes "%2E".
    const auto c = static_cast<unsigned char>(name[i]);
    if (NeedsEscape(c, i == 0)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the canonical escaping is accepted, so every entry maps to one name and back.
std::optional<std::string> UnescapeRegistryName(std::string_view stored) {
  std::string name;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '%') {
      name += stored[i];
      continue;
    }
    // Two digits must follow the '%': in "a%2" i is 1 and 1 + 2 reaches the size 3, so the name is
    // refused.
    if (i + 2 >= stored.size()) return std::nullopt;
    const int high = HexDigit(stored[i + 1]);
    const int low = HexDigit(stored[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high << 4 | low);
    i += 2;
  }
  // Refuses needless escapes and missing ones: "%41" decodes to "A", which escapes to "A" and not
  // to "%41".
  if (EscapeRegistryName(name) != stored) return std::nullopt;
  return name;
}

std::vector<uint8_t> EncodeRegistryValueFile(uint32_t type, std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes(kRegistryTypeTagSize + data.size());
  for (size_t i = 0; i < kRegistryTypeTagSize; ++i) bytes[i] = static_cast<uint8_t>(type >> (8 * i));
  std::copy(data.begin(), data.end(), bytes.begin() + kRegistryTypeTagSize);
  return bytes;
}

uint32_t DecodeRegistryValueFile(std::span<const uint8_t> bytes, RegistryValue& value) {
  // The first test keeps the subtraction in the second from wrapping round. A file of just the tag
  // is valid and gives empty data; on failure the value is left untouched.
  if (bytes.size() < kRegistryTypeTagSize ||
      bytes.size() - kRegistryTypeTagSize > kMaxRegistryValueSize) {
    return kErrorInvalidData;
  }
  value.type = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  value.data.assign(bytes.begin() + kRegistryTypeTagSize, bytes.end());
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
