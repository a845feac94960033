#include "windows/runner/service/network/inf_driver_version.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/service/network/dco_driver_version.h"

namespace kivovpn::network {
namespace {

// Stands for a character no INF keyword or version contains (anything outside ASCII).
constexpr char kForeign = '\x7f';

// The INF as one-byte characters: UTF-16LE units and UTF-8 bytes outside ASCII become kForeign,
// which is all the DriverVer line needs (its names and digits are ASCII).
std::string DecodeInf(std::span<const uint8_t> inf) {
  std::string text;
  if (inf.size() >= 2 && inf[0] == 0xFF && inf[1] == 0xFE) {
    text.reserve(inf.size() / 2);
    for (size_t at = 2; at + 1 < inf.size(); at += 2) {
      const unsigned unit = inf[at] | unsigned{inf[at + 1]} << 8;
      text += unit != 0 && unit < 0x80 ? static_cast<char>(unit) : kForeign;
    }
    return text;
  }
  if (inf.size() >= 3 && inf[0] == 0xEF && inf[1] == 0xBB && inf[2] == 0xBF) inf = inf.subspan(3);
  text.reserve(inf.size());
  for (const uint8_t byte : inf)
    text += byte != 0 && byte < 0x80 ? static_cast<char>(byte) : kForeign;
  return text;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The line up to a ';' that is not inside double quotes.
std::string_view WithoutComment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// The comma-separated field `index` (0-based) of a line's value, trimmed and without its quotes.
std::optional<std::string> Field(std::string_view value, size_t index) {
  size_t field = 0;
  bool quoted = false;
  std::string current;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || (value[i] == ',' && !quoted)) {
      if (field == index) {
        const std::string_view trimmed = Trim(current);
        std::string unquoted;
        for (const char c : trimmed) {
          if (c != '"') unquoted += c;
        }
        return unquoted;
      }
      ++field;
      current.clear();
      continue;
    }
    if (value[i] == '"') quoted = !quoted;
    if (field == index) current += value[i];
  }
  return std::nullopt;
}

}  // namespace

uint64_t ParseInfDriverVersion(std::span<const uint8_t> inf) {
  const std::string text = DecodeInf(inf);
  const std::string_view all(text);
  bool in_version = false;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = Trim(WithoutComment(all.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      in_version = close != std::string_view::npos &&
                   platform::EqualsIgnoringCase(Trim(line.substr(1, close - 1)), "version");
      continue;
    }
    if (!in_version) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos ||
        !platform::EqualsIgnoringCase(Trim(line.substr(0, equals)), "driverver")) {
      continue;
    }
    // Only the first DriverVer line counts, whatever it holds.
    const std::optional<std::string> field = Field(line.substr(equals + 1), 1);
    if (!field || field->size() > kMaxInfVersionFieldLength) return 0;
    return ParseDriverVersion(*field).value_or(0);
  }
  return 0;
}

uint64_t ReadInfDriverVersion(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return 0;
  std::vector<uint8_t> bytes(kMaxInfSize + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto size = static_cast<size_t>(file.gcount());
  if (file.bad() || size > kMaxInfSize) return 0;
  return ParseInfDriverVersion(std::span<const uint8_t>(bytes.data(), size));
}

}  // namespace kivovpn::network
