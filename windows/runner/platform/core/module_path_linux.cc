/*
 * Finds the running program through the /proc/self/exe link and builds paths beside it.
 * SiblingPath checks the name before it looks up the program's own path, and does not check that
 * the resulting file exists.
 */
#include "windows/runner/platform/core/module_path.h"

#include <unistd.h>

#include <string>

namespace kivovpn::platform {

std::optional<std::filesystem::path> TryGetModulePath() {
  return ReadLinkTarget("/proc/self/exe", kModulePathCapacity);
}

std::optional<std::filesystem::path> ReadLinkTarget(const std::filesystem::path& link,
                                                    size_t capacity) {
  if (capacity == 0) return std::nullopt;
  std::string buffer(capacity, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink truncates silently: a full buffer may hold only the start of the target.
  if (length <= 0 || static_cast<size_t>(length) >= capacity) return std::nullopt;
  // readlink writes no terminator, so the returned length alone marks where the target ends.
  buffer.resize(static_cast<size_t>(length));
  return std::filesystem::path(std::move(buffer));
}

std::optional<std::filesystem::path> SiblingPath(std::string_view file_name) {
  // The explicit length of 2 keeps the null character in the search set; without it the literal
  // would end after the slash.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> own = TryGetModulePath();
  if (!own) return std::nullopt;
  return own->parent_path() / file_name;
}

bool IsProcessElevated() { return ::geteuid() == 0; }

}  // namespace kivovpn::platform
