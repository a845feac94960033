/*
 * Joins location ids into one text with a line feed between them and splits such a text back into
 * ids. Both directions pass through the same filter, so neither hands out an empty or repeated id.
 */
#include "app/model/location_id_list.h"

#include <set>

namespace kivovpn::app {
namespace {

// Keeps the first of equal ids; refuses empty ones.
class UniqueIds {
 public:
  void Add(std::string_view id) {
    if (id.empty() || seen_.contains(id)) return;
    seen_.emplace(id);
    ids_.emplace_back(id);
  }
  std::vector<std::string> Take() { return std::move(ids_); }

 private:
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> ids_;
};

}  // namespace

std::string EncodeLocationIds(std::span<const std::string> ids) {
  UniqueIds unique;
  for (const std::string& id : ids) {
    // Left out whole, since decoding would split it into two ids.
    if (id.find('\n') == std::string::npos) unique.Add(id);
  }
  std::string text;
  for (const std::string& id : unique.Take()) {
    if (!text.empty()) text += '\n';
    text += id;
  }
  return text;
}

std::vector<std::string> DecodeLocationIds(std::optional<std::string_view> stored) {
  UniqueIds unique;
  if (stored) {
    std::string_view rest = *stored;
    while (true) {
      const size_t feed = rest.find('\n');
      // With no line feed left, substr takes the whole rest, so the last id is added before the
      // loop ends.
      unique.Add(rest.substr(0, feed));
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
  }
  return unique.Take();
}

}  // namespace kivovpn::app
