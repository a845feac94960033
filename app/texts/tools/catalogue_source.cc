/*
 * Turns catalogue files into the binary block the program embeds. ReadCatalogueSource parses one
 * file and keeps its members in file order, CompareKeysWithFrench proves that a catalogue has
 * French's keys in the same places, and EncodeCatalogues packs them all. The encoder stores values
 * by position without looking at their keys, so both checks must have passed before it runs.
 */
#include "app/texts/tools/catalogue_source.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "app/texts/app_language.h"
#include "app/texts/catalogue_blob.h"
#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::app::texts {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kExtension = ".json";

// Accepts only the exact storage value of a known language; the system's choice at index 0 names
// no file.
bool IsCatalogueCode(std::string_view code) {
  for (size_t i = 1; i < kAppLanguageCount; ++i) {  // every language but the system's choice
    if (StorageValue(static_cast<AppLanguage>(i)) == code) return true;
  }
  return false;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

CatalogueSourceRead Refused(std::string reason) {
  return {.source = std::nullopt, .error = std::move(reason)};
}

}  // namespace

CatalogueSourceRead ReadCatalogueSource(std::string_view file_name, std::string_view content) {
  const bool named_json = file_name.size() > kExtension.size() && file_name.ends_with(kExtension);
  // For a name shorter than the extension the subtraction wraps round, but substr cuts the length
  // to what is there, and named_json is already false.
  const std::string_view code = file_name.substr(0, file_name.size() - kExtension.size());
  if (!named_json || !IsCatalogueCode(code)) {
    return Refused("the file name is not a language's storage value followed by .json");
  }

  // The parser keeps the last of two equal names without a word, so names are counted as they
  // are read: one set of names for each object still open.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // Returning true keeps every parsed value; the callback only observes. The same name in two
  // different objects is no duplicate, because each open object has its own set.
  const auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      // Only the first repeated name is remembered. It is reported after the parse, so a syntax
      // error further on takes precedence.
      if (!open_objects.back().insert(name).second && duplicate.empty()) duplicate = name;
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(content.begin(), content.end(), watch);
  } catch (const Json::exception& failure) {
    return Refused(std::string("not valid JSON: ") + failure.what());
  }
  if (!duplicate.empty()) return Refused("the member " + Quoted(duplicate) + " appears twice");
  if (!document.is_object()) return Refused("the file is not one JSON object");

  CatalogueSource source{.code = std::string(code), .members = {}};
  source.members.reserve(document.size());
  // ordered_json yields the members in file order, which the comparison with French depends on.
  for (const auto& [name, value] : document.items()) {
    if (!value.is_string()) return Refused("the value of " + Quoted(name) + " is not a string");
    source.members.emplace_back(name, value.get<std::string>());
  }
  return {.source = std::move(source), .error = {}};
}

// Looks for foreign keys first, then missing ones, and only then compares the order, so an added
// or missing key is not reported as a shift of all that follow.
std::string CompareKeysWithFrench(const CatalogueSource& french, const CatalogueSource& other) {
  std::set<std::string_view> french_keys;
  for (const auto& member : french.members) french_keys.insert(member.first);
  std::set<std::string_view> other_keys;
  for (const auto& member : other.members) {
    other_keys.insert(member.first);
    if (!french_keys.contains(member.first)) {
      return "has the key " + Quoted(member.first) + ", which French does not have";
    }
  }
  for (const auto& member : french.members) {
    if (!other_keys.contains(member.first)) return "lacks the key " + Quoted(member.first);
  }
  // Both lists now hold the same keys, and the reader refused repeats, so they are equally long
  // and i is valid in both. French a, b, c against a, c, b reports that "c" stands where "b"
  // stands.
  for (size_t i = 0; i < french.members.size(); ++i) {
    if (french.members[i].first != other.members[i].first) {
      return "does not keep French's order: " + Quoted(other.members[i].first) + " stands where " +
             Quoted(french.members[i].first) + " stands in French";
    }
  }
  return {};
}

// Layout: four 32-bit numbers (magic, catalogue count, key count, pool size), then a table of
// offset and length pairs, then the pool of text. The table holds the codes, the keys in French's
// order, then each catalogue's values in that order. Two catalogues of three keys make 2 + 3 + 6 =
// 11 pairs.
std::vector<uint8_t> EncodeCatalogues(std::span<const CatalogueSource> sources) {
  const auto french = std::find_if(sources.begin(), sources.end(),
                                   [](const CatalogueSource& s) { return s.code == "fr"; });
  const size_t key_count = french == sources.end() ? 0 : french->members.size();

  // Each distinct text once: most values of French are their keys.
  std::string pool;
  // The views point into `sources`, not into the pool, whose buffer moves as it grows.
  std::unordered_map<std::string_view, uint32_t> placed;
  std::vector<uint8_t> table;
  // Offsets count from the start of the pool. With codes "ar" and "bg" first, the pairs are (0, 2)
  // and (2, 2); a text met again repeats its earlier pair and adds no bytes.
  const auto add = [&](std::string_view text) {
    auto found = placed.find(text);
    if (found == placed.end()) {
      found = placed.emplace(text, static_cast<uint32_t>(pool.size())).first;
      pool.append(text);
    }
    platform::AppendLe32(table, found->second);
    platform::AppendLe32(table, static_cast<uint32_t>(text.size()));
  };
  for (const CatalogueSource& source : sources) add(source.code);
  for (size_t k = 0; k < key_count; ++k) add(french->members[k].first);
  for (const CatalogueSource& source : sources) {
    // Takes the k-th value as belonging to French's k-th key, and would read past the end of a
    // shorter catalogue.
    for (size_t k = 0; k < key_count; ++k) add(source.members[k].second);
  }

  // Assembled last, because the pool's size in the header is known only once every text has been
  // added.
  std::vector<uint8_t> blob;
  platform::AppendLe32(blob, kCatalogueBlobMagic);
  platform::AppendLe32(blob, static_cast<uint32_t>(sources.size()));
  platform::AppendLe32(blob, static_cast<uint32_t>(key_count));
  platform::AppendLe32(blob, static_cast<uint32_t>(pool.size()));
  blob.insert(blob.end(), table.begin(), table.end());
  blob.insert(blob.end(), pool.begin(), pool.end());
  return blob;
}

}  // namespace kivovpn::app::texts
