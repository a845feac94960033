// The compiled text catalogues: for each language that has a catalogue file, its texts by French
// key, built into the program as constant data (no file is read at run time).
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

namespace kivovpn::app::texts {

// One language's texts: key (French source text or "@country:XX") -> value, all UTF-8.
using CatalogueTable = std::unordered_map<std::string_view, std::string_view>;

// The table of a present catalogue by storage value ("fr", "pt_BR"), or nullptr when that
// language has no catalogue file (its texts then come from French).
const CatalogueTable* FindCatalogue(std::string_view storage_value);

// The storage values that have a catalogue, in file-name order.
std::span<const std::string_view> CatalogueCodes();

// The French keys in fr.json's order.
std::span<const std::string_view> CatalogueKeys();

}  // namespace kivovpn::app::texts
