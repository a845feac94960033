/*
 * Turns nft's printed output into plain structs, and a map read that way back into the bytes of a
 * filter record. Listing text is parsed without exceptions, checked for depth, then walked object
 * by object, with each wanted member checked for presence and type. One bad member refuses the
 * whole document, so a caller gets either a full listing or an empty one. Rule statements are kept
 * as canonical text, made by the same function that serves CanonicalNftExpression, so the two can
 * be compared as strings. The echo reader works on plain text lines instead.
 */
#include "windows/runner/platform/network/nft_listing_linux.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"

namespace kivovpn::platform {
namespace {

using Json = nlohmann::json;

// nft's own statements nest a handful of levels; anything deeper is refused before a recursive
// walk (dump, comparison) could exhaust the stack.
constexpr size_t kMaxDepth = 32;
// Map elements are read as 64-bit numbers, so DecodeFilterRecord uses this to refuse what does not
// fit a 32-bit word.
constexpr uint64_t kMaxWord = 0xFFFFFFFF;

enum class Presence : uint8_t { kRequired, kOptional };

// Stops at the first value past the limit, so this recursion is itself bounded by kMaxDepth.
bool WithinDepth(const Json& value, size_t depth) {
  if (depth > kMaxDepth) return false;
  if (!value.is_structured()) return true;
  for (const auto& child : value) {
    if (!WithinDepth(child, depth + 1)) return false;
  }
  return true;
}

Json Parse(std::string_view text) {
  Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Both failures come back as a discarded value, so callers need a single test.
  if (document.is_discarded() || !WithinDepth(document, 0)) return Json(Json::value_t::discarded);
  return document;
}

// The dump never throws: parsing already refused text that is not UTF-8.
std::string Canonical(const Json& value) {
  // Indent -1 prints without whitespace, and the library's default object type keeps members
  // sorted by key; together they make equal statements give equal text.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ReadString(const Json& object, const char* key, Presence presence, std::string& out) {
  const auto found = object.find(key);
  // An absent optional member leaves `out` as it was; one that is present with the wrong type is
  // refused even when optional.
  if (found == object.end()) return presence == Presence::kOptional;
  if (!found->is_string()) return false;
  out = found->get_ref<const std::string&>();
  return true;
}

bool ReadUnsigned(const Json& value, uint64_t& out) {
  // The parser stores integers without a minus sign as unsigned, so -1 and 1.0 are both refused
  // here.
  if (!value.is_number_unsigned()) return false;
  out = value.get<uint64_t>();
  return true;
}

bool ReadChain(const Json& object, NftChain& chain) {
  if (!object.is_object() || !ReadString(object, "family", Presence::kOptional, chain.family) ||
      !ReadString(object, "table", Presence::kRequired, chain.table) ||
      !ReadString(object, "name", Presence::kRequired, chain.name) ||
      !ReadString(object, "type", Presence::kOptional, chain.type) ||
      !ReadString(object, "hook", Presence::kOptional, chain.hook) ||
      !ReadString(object, "policy", Presence::kOptional, chain.policy)) {
    return false;
  }
  if (const auto prio = object.find("prio"); prio != object.end()) {
    // Unlike handles, a priority may be negative, so signed and unsigned integers are both
    // accepted.
    if (!prio->is_number_integer()) return false;
    chain.priority = prio->get<int64_t>();
  }
  return true;
}

bool ReadRule(const Json& object, NftRule& rule) {
  if (!object.is_object() || !ReadString(object, "table", Presence::kRequired, rule.table) ||
      !ReadString(object, "chain", Presence::kRequired, rule.chain) ||
      !ReadString(object, "comment", Presence::kOptional, rule.comment)) {
    return false;
  }
  const auto handle = object.find("handle");
  const auto expression = object.find("expr");
  if (handle == object.end() || !ReadUnsigned(*handle, rule.handle) ||
      expression == object.end() || !expression->is_array()) {
    return false;
  }
  rule.expression = Canonical(*expression);
  return true;
}

bool ReadMap(const Json& object, NftMap& map) {
  if (!object.is_object() || !ReadString(object, "table", Presence::kRequired, map.table) ||
      !ReadString(object, "name", Presence::kRequired, map.name) ||
      !ReadString(object, "type", Presence::kOptional, map.key_type) ||
      !ReadString(object, "map", Presence::kOptional, map.value_type)) {
    return false;
  }
  const auto elements = object.find("elem");
  // A map printed without "elem" is valid and simply has no elements.
  if (elements == object.end()) return true;
  if (!elements->is_array()) return false;
  for (const auto& element : *elements) {
    std::pair<uint64_t, uint64_t> pair;
    // The size test must come before the indexing: element[0] and element[1] exist only in a pair.
    if (!element.is_array() || element.size() != 2 || !ReadUnsigned(element[0], pair.first) ||
        !ReadUnsigned(element[1], pair.second)) {
      return false;
    }
    map.elements.push_back(pair);
  }
  return true;
}

// One object of the document: {"<kind>": {...}}.
bool ReadObject(const Json& item, NftListing& listing, std::string& reason) {
  if (!item.is_object()) {
    reason = "an entry of the listing is not an object";
    return false;
  }
  // Kinds other than these three fall through without an error, so additional object types in a
  // listing do no harm.
  for (const auto& [kind, body] : item.items()) {
    if (kind == "chain") {
      // The entry is appended before it is read, so a failure leaves a half-filled one behind;
      // ReadNftListing then clears the listing.
      if (!ReadChain(body, listing.chains.emplace_back())) {
        reason = "a chain without its table, name or with a member of the wrong type";
        return false;
      }
    } else if (kind == "rule") {
      if (!ReadRule(body, listing.rules.emplace_back())) {
        reason = "a rule without its table, chain, handle or statements";
        return false;
      }
    } else if (kind == "map") {
      if (!ReadMap(body, listing.maps.emplace_back())) {
        reason = "a map without its table or name, or with an element that is not two numbers";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

uint32_t ReadNftListing(std::string_view text, NftListing& listing, std::string& reason) {
  listing = {};
  const Json document = Parse(text);
  if (document.is_discarded()) {
    reason = "the listing is not JSON, or nests too deep";
    return kErrorInvalidData;
  }
  // For a document that is not an object, end() stands in for a failed lookup, and the next test
  // handles both cases.
  const auto items = document.is_object() ? document.find("nftables") : document.end();
  if (items == document.end() || !items->is_array()) {
    reason = "the listing has no \"nftables\" array";
    return kErrorInvalidData;
  }
  for (const auto& item : *items) {
    if (!ReadObject(item, listing, reason)) {
      listing = {};
      return kErrorInvalidData;
    }
  }
  return kErrorSuccess;
}

uint32_t ReadNftListing(std::span<const uint8_t> text, NftListing& listing, std::string& reason) {
  return ReadNftListing(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), listing, reason);
}

std::string CanonicalNftExpression(std::string_view json) {
  const Json value = Parse(json);
  // Text that failed to parse is discarded, hence not an array, and gives the empty string too.
  return value.is_array() ? Canonical(value) : std::string();
}

uint32_t ReadEchoedRuleHandles(std::string_view echo, std::span<const std::string> prefixes,
                               std::vector<uint64_t>& handles) {
  constexpr std::string_view kHandleMarker = " # handle ";
  handles.clear();
  while (!echo.empty()) {
    // Without a final line break find returns npos, which min turns into the rest of the text.
    const size_t end = std::min(echo.find('\n'), echo.size());
    const std::string_view line = echo.substr(0, end);
    // Skips the line break as well, but never more than is left, which remove_prefix requires.
    echo.remove_prefix(std::min(end + 1, echo.size()));
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return line.starts_with(prefix); })) {
      continue;
    }
    // Searched from the end, since a rule's comment could contain the marker text itself.
    const size_t marker = line.rfind(kHandleMarker);
    const std::string_view digits =
        marker == std::string_view::npos ? std::string_view() : line.substr(marker + kHandleMarker.size());
    uint64_t handle = 0;
    const auto [stop, status] = std::from_chars(digits.data(), digits.data() + digits.size(), handle);
    // The digits must fill the rest of the line: for "12x" from_chars reads 12 but stops at the x,
    // so the echo is refused.
    if (digits.empty() || status != std::errc() || stop != digits.data() + digits.size()) {
      handles.clear();
      return kErrorInvalidData;
    }
    handles.push_back(handle);
  }
  return kErrorSuccess;
}

// `bytes` is assigned only once all checks have passed; on failure it keeps its old content.
uint32_t DecodeFilterRecord(const NftMap& map, std::vector<uint8_t>& bytes) {
  if (map.key_type != "mark" || map.value_type != "mark") return kErrorInvalidData;
  std::map<uint64_t, uint64_t> words;
  for (const auto& [key, value] : map.elements) {
    // emplace reports false for a key already present, so a duplicate refuses the record.
    if (key > kMaxWord || value > kMaxWord || !words.emplace(key, value).second) {
      return kErrorInvalidData;
    }
  }
  const auto size = words.find(0);
  // Bounding the size first also bounds the word count and the output derived from it.
  if (size == words.end() || size->second > kMaxFilterRecordSize) return kErrorInvalidData;
  // Rounds up to whole words: 5 bytes give (5 + 3) / 4 = 2.
  const uint64_t count = (size->second + 3) / 4;
  // Keys are distinct and include 0, so count + 1 of them with count as the largest must be
  // exactly 0 to count. For 5 bytes that is 0, 1, 2; keys 0, 1, 3 have the right number but the
  // wrong maximum.
  if (words.size() != count + 1 || words.rbegin()->first != count) return kErrorInvalidData;
  std::vector<uint8_t> out;
  for (uint64_t i = 1; i <= count; ++i) {
    // The highest byte comes first: 0x0A0B0C0D yields 0A, 0B, 0C, 0D.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((words[i] >> shift) & 0xFF);
  }
  // Padding beyond the byte count must be zero: anything else is not a record we wrote.
  for (size_t i = size->second; i < out.size(); ++i) {
    // With 5 bytes in 2 words, this checks the bytes at index 5 to 7 before resize drops them.
    if (out[i] != 0) return kErrorInvalidData;
  }
  out.resize(size->second);
  bytes = std::move(out);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
