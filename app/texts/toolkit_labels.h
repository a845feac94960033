// The labels of the text-editing menu for the languages whose labels the UI toolkit lacks: kept
// as data for when the toolkit grows such a menu; no screen asks for them today.
#pragma once

#include <span>
#include <string_view>

namespace kivovpn::app::texts {

struct ToolkitEditingLabels {
  std::string_view language;  // the canonical language code ("yo")
  std::string_view cut;
  std::string_view copy;
  std::string_view paste;
  std::string_view select_all;
  std::string_view look_up;
  std::string_view share;
};

// In the table's order: ha, mg, so, yo, ig, rw, ps.
std::span<const ToolkitEditingLabels> ToolkitEditingLabelTable();

// Nullptr for a language the table does not cover.
const ToolkitEditingLabels* FindToolkitEditingLabels(std::string_view language_code);

}  // namespace kivovpn::app::texts
