#include "app/texts/toolkit_labels.h"

#include <array>

namespace kivovpn::app::texts {
namespace {

// The Yoruba labels keep their tone marks as combining characters after the dotted letters
// (U+0300, U+0301): written as they are, never normalised.
constexpr std::array<ToolkitEditingLabels, 7> kLabels = {{
    {"ha", "Yanke", "Kwafa", "Manna", "Zaɓi duka", "Nemo bayani", "Raba"},
    {"mg", "Hetezo", "Adikao", "Apetaho", "Safidio daholo", "Jereo", "Zarao"},
    {"so", "Jar", "Nuqul ka samee", "Dheji", "Dooro dhammaan", "Eeg", "Wadaag"},
    {"yo", "Gé", "Da kọ", "Lẹ̀ mọ́", "Yan gbogbo rẹ̀", "Ṣàyẹ̀wò", "Pín"},
    {"ig", "Bee", "Detuo", "Tapawa", "Họrọ ihe niile", "Lelee", "Kekọrịta"},
    {"rw", "Kata", "Koporora", "Shyiramo", "Hitamo byose", "Reba", "Sangira"},
    {"ps", "پرې کول", "کاپي کول", "پېسټ کول", "ټول ټاکل", "پلټل", "شریکول"},
}};

}  // namespace

std::span<const ToolkitEditingLabels> ToolkitEditingLabelTable() { return kLabels; }

const ToolkitEditingLabels* FindToolkitEditingLabels(std::string_view language_code) {
  for (const ToolkitEditingLabels& labels : kLabels) {
    if (labels.language == language_code) return &labels;
  }
  return nullptr;
}

}  // namespace kivovpn::app::texts
