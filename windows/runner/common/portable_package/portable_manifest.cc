/*
 * Turns the bytes of a portable manifest into a version and a list of files, or refuses the text
 * as a whole. Parsing goes from checks on the raw bytes to splitting into lines, then three fixed
 * header lines, then one file line at a time, where an entry is kept only after
 * IsValidPortableManifestEntry accepts it. Lower-cased paths gather in a set that finds duplicates
 * and, at the end, files used as folders. The result grows in a local and is moved out last, so a
 * refusal leaves the caller's manifest as it was.
 */
#include "windows/runner/common/portable_package/portable_manifest.h"

#include <algorithm>
#include <optional>
#include <string>

#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::portable {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kTab = '\t';
constexpr size_t kMaxSizeDigits = 10;
constexpr size_t kDigestLength = 64;

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Decimal without a leading zero, never allowed to grow past the bound of one file.
std::optional<uint64_t> ParseFileSize(std::string_view text) {
  if (text.empty() || text.size() > kMaxSizeDigits || text.front() == '0') return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value stays small: 536870912 passes, 536870913 fails at its
    // ninth digit.
    if (value > kMaxPortableFileBytes) return std::nullopt;
  }
  return value;
}

// "file=" size TAB digest TAB path, with exactly two TABs.
std::optional<runtime::ManifestFileEntry> ParseFileLine(std::string_view line) {
  if (!line.starts_with(kPortableManifestFilePrefix)) return std::nullopt;
  line.remove_prefix(kPortableManifestFilePrefix.size());
  const size_t first_tab = line.find(kTab);
  if (first_tab == std::string_view::npos) return std::nullopt;
  const size_t second_tab = line.find(kTab, first_tab + 1);
  if (second_tab == std::string_view::npos) return std::nullopt;
  if (line.find(kTab, second_tab + 1) != std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> size = ParseFileSize(line.substr(0, first_tab));
  if (!size) return std::nullopt;
  runtime::ManifestFileEntry entry;
  entry.size = *size;
  // Lower-cased before validation, which takes only lower-case hex, so a digest written in
  // capitals is accepted.
  entry.sha256 = platform::LowerAscii(line.substr(first_tab + 1, second_tab - first_tab - 1));
  entry.path = std::string(line.substr(second_tab + 1));
  return entry;
}

}  // namespace

bool IsValidPortableManifestEntry(const runtime::ManifestFileEntry& entry, std::string& lowered) {
  if (entry.size == 0 || entry.size > kMaxPortableFileBytes) return false;
  if (entry.sha256.size() != kDigestLength ||
      !std::all_of(entry.sha256.begin(), entry.sha256.end(), IsLowerHexDigit)) {
    return false;
  }
  std::string normalized;
  // Manifest paths leave out the top folder that the archive name rules require, so it is put in
  // front for the check.
  if (!IsSafeArchiveEntryName(std::string(kArchiveTopFolder) + entry.path, ArchiveEntryKind::kFile,
                              normalized)) {
    return false;
  }
  if (IsPortableBundleName(normalized)) return false;
  lowered = platform::LowerAscii(normalized);
  return true;
}

bool ParsePortableManifest(std::span<const uint8_t> bytes, PortableManifest& manifest) {
  if (bytes.empty() || bytes.size() > kMaxPortableManifestBytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.back() != kLineFeed) return false;
  if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    return false;
  }

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    if (lines.size() == kMaxPortableManifestLines) return false;
    // The text is known to end in a line feed, so find cannot return npos here: "a\nb\n" gives "a"
    // and "b", with no empty line after them.
    const size_t end = text.find(kLineFeed, start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < kMinPortableManifestLines) return false;

  if (lines[0] != kPortableManifestHeaderLine) return false;
  PortableManifest parsed;
  if (!lines[1].starts_with(kPortableManifestVersionPrefix) ||
      !integrity::ParseDottedVersion(lines[1].substr(kPortableManifestVersionPrefix.size()),
                                     parsed.version)) {
    return false;
  }
  if (lines[2] != kPortableManifestExcludeLine) return false;

  uint64_t total = 0;
  LowerNameSet paths;
  for (size_t i = kPortableManifestHeaderLines; i < lines.size(); ++i) {
    std::optional<runtime::ManifestFileEntry> entry = ParseFileLine(lines[i]);
    if (!entry) return false;
    total += entry->size;
    // Sizes are at most 536870912 each, so the sum cannot overflow before this check. Two files of
    // that size reach the limit exactly and pass; one more byte fails.
    if (total > kMaxPortableTotalBytes) return false;
    std::string lowered;
    if (!IsValidPortableManifestEntry(*entry, lowered)) return false;
    // The set holds lower-cased paths, so "A" followed by "a" is refused as a duplicate.
    if (!paths.insert(std::move(lowered)).second) return false;
    parsed.entries.push_back(std::move(*entry));
  }
  // Needs the full set, because the file "data" may come before or after "DATA/app.so".
  if (HasFileAsFolderPart(paths, paths)) return false;
  manifest = std::move(parsed);
  return true;
}

}  // namespace kivovpn::portable
