#include "windows/runner/common/portable_package/archive_entry_name.h"

#include <algorithm>
#include <array>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::portable {
namespace {

constexpr char kSeparator = '/';
constexpr size_t kNumberedDeviceStemLength = 4;
constexpr std::array<std::string_view, 4> kDeviceStems = {"con", "prn", "aux", "nul"};
constexpr std::array<std::string_view, 2> kNumberedDevicePrefixes = {"com", "lpt"};
constexpr std::array<std::string_view, 4> kPortableBundleNames = {
    "kivovpn-runtime.exe", "portable-runtime.manifest", "kivovpn.portable", "readme-portable.txt"};

using platform::IsDigit;

bool IsComponentCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.' ||
         c == '_';
}

// The stem is the part before the first '.'; every digit counts for the numbered devices.
bool IsDeviceStem(std::string_view component) {
  const std::string stem = platform::LowerAscii(component.substr(0, component.find('.')));
  if (std::find(kDeviceStems.begin(), kDeviceStems.end(), stem) != kDeviceStems.end()) return true;
  if (stem.size() != kNumberedDeviceStemLength || !IsDigit(stem[3])) return false;
  return std::find(kNumberedDevicePrefixes.begin(), kNumberedDevicePrefixes.end(),
                   std::string_view(stem).substr(0, 3)) != kNumberedDevicePrefixes.end();
}

bool IsSafeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == '.') return false;
  if (!std::all_of(component.begin(), component.end(), IsComponentCharacter)) return false;
  return !IsDeviceStem(component);
}

bool IsSafeRelativePath(std::string_view path) {
  size_t components = 0;
  while (true) {
    if (++components > kMaxEntryNameComponents) return false;
    const size_t end = path.find(kSeparator);
    if (!IsSafeComponent(path.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

}  // namespace


bool IsSafeArchiveEntryName(std::string_view raw, ArchiveEntryKind kind, std::string& normalized) {
  if (raw.size() < kMinEntryNameBytes || raw.size() > kMaxEntryNameBytes) return false;
  if (!raw.starts_with(kArchiveTopFolder)) return false;
  if (raw.find('\0') != std::string_view::npos || raw.find('\\') != std::string_view::npos) {
    return false;
  }
  std::string_view rest = raw.substr(kArchiveTopFolder.size());
  if (kind == ArchiveEntryKind::kDirectory) {
    if (raw.back() != kSeparator) return false;
    if (!rest.empty()) rest.remove_suffix(1);
  } else if (rest.empty() || rest.back() == kSeparator) {
    return false;
  }
  if (!rest.empty() && !IsSafeRelativePath(rest)) return false;
  normalized = std::string(rest);
  return true;
}

bool IsPortableBundleName(std::string_view name) {
  const std::string lowered = platform::LowerAscii(name);
  return std::find(kPortableBundleNames.begin(), kPortableBundleNames.end(), lowered) !=
         kPortableBundleNames.end();
}

bool HasFileAsFolderPart(const LowerNameSet& names, const LowerNameSet& file_names) {
  for (const std::string& name : names) {
    for (size_t slash = name.find(kSeparator); slash != std::string::npos;
         slash = name.find(kSeparator, slash + 1)) {
      if (file_names.contains(std::string_view(name).substr(0, slash))) return true;
    }
  }
  return false;
}

}  // namespace kivovpn::portable
