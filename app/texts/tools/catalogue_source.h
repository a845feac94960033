// One catalogue file as the build reads it: named by a language's storage value and holding one
// JSON object of strings, each name once; and the checks that tie every catalogue to French.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivovpn::app::texts {

struct CatalogueSource {
  std::string code;  // the storage value the file is named by ("fr", "pt_BR")
  std::vector<std::pair<std::string, std::string>> members;  // in the file's order
};

struct CatalogueSourceRead {
  std::optional<CatalogueSource> source;
  std::string error;  // why the file was refused, when `source` is empty
};

// `file_name` is the name without folder ("pt_BR.json"); `content` the file's bytes.
CatalogueSourceRead ReadCatalogueSource(std::string_view file_name, std::string_view content);

// Empty when `other` has exactly French's keys in French's order; otherwise the first difference.
std::string CompareKeysWithFrench(const CatalogueSource& french, const CatalogueSource& other);

// The block the program embeds (see catalogue_blob.h). `sources` are checked, in file-name order,
// and hold French.
std::vector<uint8_t> EncodeCatalogues(std::span<const CatalogueSource> sources);

}  // namespace kivovpn::app::texts
