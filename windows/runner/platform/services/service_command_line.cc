// The one rule by which a service's binary path becomes a program and its arguments.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::platform {

// Splits at spaces, with double quotes around a word that holds spaces or is empty; there is no
// escape for a quote. For example, "/opt/a b" -x "" gives /opt/a b, -x and an empty word.
std::optional<std::vector<std::string>> SplitServiceCommandLine(std::string_view binary_path) {
  std::vector<std::string> words;
  size_t position = 0;
  while (true) {
    while (position < binary_path.size() && binary_path[position] == ' ') ++position;
    if (position == binary_path.size()) break;
    std::string word;
    if (binary_path[position] == '"') {
      const size_t end = binary_path.find('"', position + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.assign(binary_path.substr(position + 1, end - position - 1));
      position = end + 1;
      // A closing quote ends the word: "a"b is not one.
      if (position < binary_path.size() && binary_path[position] != ' ') return std::nullopt;
    } else {
      // With no further space, find returns npos, the largest size_t, so min picks the end of the
      // text.
      const size_t end = std::min(binary_path.find(' ', position), binary_path.size());
      word.assign(binary_path.substr(position, end - position));
      if (word.find('"') != std::string::npos) return std::nullopt;
      position = end;
    }
    if (word.find('\0') != std::string::npos) return std::nullopt;
    words.push_back(std::move(word));
  }
  // Later words may be empty, but the first is the program and must be an absolute path.
  if (words.empty() || words.front().empty() || words.front().front() != '/') return std::nullopt;
  return words;
}

}  // namespace kivovpn::platform
