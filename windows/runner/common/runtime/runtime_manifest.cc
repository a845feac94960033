/*
 * Turns the manifest text into a RuntimeManifest and decides whether such a manifest may be used.
 * ParseRuntimeManifest fills a local value: the text is checked as a whole, then cut line by line
 * into version, ipc and file entries, and the digest is taken over the same bytes. Parsing settles
 * only the form of a file line; names, total size, digests, duplicates and required files are left
 * to ValidateRuntimeManifest, which needs nothing but the struct and so can be run again later.
 * The caller's manifest is written only after both have accepted.
 */
#include "windows/runner/common/runtime/runtime_manifest.h"

#include <algorithm>
#include <optional>
#include <set>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kTab = '\t';
constexpr char kPathSeparator = '/';
constexpr size_t kReservedNumberedStemLength = 4;
constexpr std::array<std::string_view, 4> kReservedStems = {"con", "prn", "aux", "nul"};
constexpr std::array<std::string_view, 2> kReservedNumberedPrefixes = {"com", "lpt"};

using platform::LowerAscii;

using platform::IsDigit;

// No separator, space, colon or byte above 0x7F passes, so lowering ASCII letters is enough to
// compare two accepted names without regard to case.
bool IsManifestNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.' ||
         c == '_';
}

bool IsReservedStem(std::string_view component) {
  // The stem ends at the first dot, so "nul.tar.gz" is judged as "nul"; without a dot, find gives
  // npos and the whole component is the stem.
  const std::string stem = LowerAscii(component.substr(0, component.find('.')));
  if (std::find(kReservedStems.begin(), kReservedStems.end(), stem) != kReservedStems.end()) {
    return true;
  }
  // The numbered device names run from 1 to 9; a 0 names an ordinary file.
  if (stem.size() != kReservedNumberedStemLength || stem[3] < '1' || stem[3] > '9') return false;
  // "COM1.txt" arrives here as "com1" and is refused by its prefix, while "com10" has five
  // characters and has already passed as an ordinary name.
  const std::string_view prefix = std::string_view(stem).substr(0, 3);
  return std::find(kReservedNumberedPrefixes.begin(), kReservedNumberedPrefixes.end(), prefix) !=
         kReservedNumberedPrefixes.end();
}

bool IsValidManifestComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  // Windows drops a trailing dot, which would make "a." and "a" name the same file there.
  if (component.back() == '.') return false;
  if (!std::all_of(component.begin(), component.end(), IsManifestNameCharacter)) return false;
  return !IsReservedStem(component);
}

// A size of decimal digits without a leading zero, checked against the bound digit by digit so
// that no value beyond it is ever formed.
std::optional<uint64_t> ParseManifestSize(std::string_view text) {
  // A lone "0" is well-formed here; ValidateRuntimeManifest refuses it later as an empty file.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Equivalent to value * 10 + digit > kMaxRuntimeBytes because the division rounds down. After
    // 53687091, a digit 2 gives 536870910 / 10 = 53687091 and passes, reaching the bound exactly;
    // a 3 gives 53687090 and is refused.
    if (value > (kMaxRuntimeBytes - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ManifestFileEntry> ParseFileLine(std::string_view line) {
  if (!line.starts_with(kManifestFilePrefix)) return std::nullopt;
  line.remove_prefix(kManifestFilePrefix.size());
  // Exactly two tabs mean that both searches below succeed and that the path, which takes the rest
  // of the line, holds no tab.
  if (std::count(line.begin(), line.end(), kTab) != 2) return std::nullopt;
  const size_t first_tab = line.find(kTab);
  const size_t second_tab = line.find(kTab, first_tab + 1);

  const std::optional<uint64_t> size = ParseManifestSize(line.substr(0, first_tab));
  if (!size) return std::nullopt;
  ManifestFileEntry entry;
  entry.size = *size;
  entry.sha256 = LowerAscii(line.substr(first_tab + 1, second_tab - first_tab - 1));
  entry.path = std::string(line.substr(second_tab + 1));
  return entry;
}

// The outer checks of the text: length, final line feed, no NUL, no carriage return, line count.
bool HasManifestShape(std::string_view text) {
  if (text.empty() || text.size() > kMaxManifestBytes || text.back() != kLineFeed) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.find(kCarriageReturn) != std::string_view::npos) return false;
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), kLineFeed));
  // At least one file line must follow the three header lines; the upper bound of 131 is those
  // three plus 128 entries.
  return lines > kManifestHeaderLines && lines <= kMaxManifestLines;
}

// Cuts the next line (without its line feed) off the front of the text.
std::string_view TakeLine(std::string_view& text) {
  // Needs a line feed in the text, which the final one required by HasManifestShape provides.
  // Without it end would be npos, end + 1 would wrap to 0 and nothing would be removed, so the
  // loop over the file lines could run forever.
  const size_t end = text.find(kLineFeed);
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

bool ParseManifestText(std::string_view text, RuntimeManifest& parsed) {
  if (!HasManifestShape(text)) return false;
  std::string_view rest = text;
  if (TakeLine(rest) != kManifestHeaderLine) return false;
  const std::string_view version_line = TakeLine(rest);
  if (!version_line.starts_with(kManifestVersionPrefix) ||
      !integrity::ParseDottedVersion(version_line.substr(kManifestVersionPrefix.size()),
                                     parsed.version)) {
    return false;
  }
  if (TakeLine(rest) != kManifestIpcLine) return false;
  parsed.ipc = kManifestIpcVersion;

  // An empty line is refused like any other line without the file prefix, so blank lines cannot
  // pad the text.
  while (!rest.empty()) {
    std::optional<ManifestFileEntry> entry = ParseFileLine(TakeLine(rest));
    if (!entry) return false;
    parsed.entries.push_back(std::move(*entry));
  }
  // Hashes the untouched text, since `rest` has been used up by now.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return integrity::Sha256HexOfBuffer(std::span(bytes, text.size()), parsed.digest);
}

}  // namespace

bool IsValidManifestPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxManifestPathBytes) return false;
  if (path.front() == kPathSeparator || path.back() == kPathSeparator) return false;
  size_t components = 0;
  while (true) {
    // Counted before the component is judged, so the eighth is accepted and a ninth refused.
    // "a//b" fails on the empty component between its separators.
    if (++components > kMaxManifestPathComponents) return false;
    const size_t end = path.find(kPathSeparator);
    if (!IsValidManifestComponent(path.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

bool ValidateRuntimeManifest(const RuntimeManifest& manifest) {
  // Writing the version out and parsing it again puts a struct that did not come from the parser
  // under the same version rules.
  integrity::RuntimeVersion reparsed;
  if (!integrity::ParseDottedVersion(integrity::FormatVersion(manifest.version), reparsed)) {
    return false;
  }
  if (manifest.ipc != kManifestIpcVersion) return false;
  if (manifest.entries.empty() || manifest.entries.size() > kMaxManifestEntries) return false;
  if (!integrity::IsHex64(manifest.digest)) return false;

  std::set<std::string, std::less<>> lowered_paths;
  uint64_t total = 0;
  for (const ManifestFileEntry& entry : manifest.entries) {
    if (!IsValidManifestPath(entry.path)) return false;
    // Compared with what is left of the bound instead of adding first: total never exceeds
    // kMaxRuntimeBytes, so neither the subtraction nor the sum can wrap.
    if (entry.size == 0 || entry.size > kMaxRuntimeBytes - total) return false;
    total += entry.size;
    if (!integrity::IsHex64(entry.sha256)) return false;
    // Paths that differ only in ASCII case count as duplicates, as they would collide where file
    // names ignore case.
    if (!lowered_paths.insert(LowerAscii(entry.path)).second) return false;
  }

  // A listed path must never be a folder of another listed path.
  for (const std::string& path : lowered_paths) {
    // For "a/b/c" this looks up "a" and then "a/b"; a hit would need one name to be both a file
    // and a folder.
    for (size_t slash = path.find(kPathSeparator); slash != std::string::npos;
         slash = path.find(kPathSeparator, slash + 1)) {
      if (lowered_paths.contains(std::string_view(path).substr(0, slash))) return false;
    }
  }
  return std::all_of(kExpectedRuntimeFiles.begin(), kExpectedRuntimeFiles.end(),
                     [&](std::string_view expected) {
                       return lowered_paths.contains(LowerAscii(expected));
                     });
}

bool ParseRuntimeManifest(std::span<const uint8_t> text, RuntimeManifest* manifest,
                          uint32_t* code) {
  RuntimeManifest parsed;
  // A null manifest ends the chain before the text is read and is reported as kErrorInvalidData
  // like every other refusal.
  const bool accepted =
      manifest != nullptr &&
      ParseManifestText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                        parsed) &&
      ValidateRuntimeManifest(parsed);
  if (accepted) *manifest = std::move(parsed);
  const uint32_t result = accepted ? platform::kErrorSuccess : platform::kErrorInvalidData;
  if (code != nullptr) *code = result;
  platform::SetLastError(result);
  return accepted;
}

}  // namespace kivovpn::runtime
