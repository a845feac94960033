// Reads what nft prints: its JSON listings (the chains, rules and maps of one document, every
// member's type checked, so that a listing printed with other spacing, member order or odd comments
// reads the same and a damaged one is refused, never thrown on) and the handles in a batch's echo.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivovpn::platform {

struct NftChain {
  std::string family;
  std::string table;
  std::string name;
  // Base chains only; a regular chain has no hook.
  std::string type;
  std::string hook;
  int64_t priority = 0;
  std::string policy;
};

struct NftRule {
  std::string table;
  std::string chain;
  uint64_t handle = 0;
  std::string comment;
  // The rule's statements: its "expr" array as compact JSON with sorted members.
  std::string expression;
};

struct NftMap {
  std::string table;
  std::string name;
  std::string key_type;
  std::string value_type;
  std::vector<std::pair<uint64_t, uint64_t>> elements;
};

// One document's objects in the order printed.
struct NftListing {
  std::vector<NftChain> chains;
  std::vector<NftRule> rules;
  std::vector<NftMap> maps;
};

// kErrorSuccess, or kErrorInvalidData with the reason when the text is not such a document (or
// nests deeper than any listing does). Objects of other kinds are skipped.
uint32_t ReadNftListing(std::span<const uint8_t> text, NftListing& listing, std::string& reason);
uint32_t ReadNftListing(std::string_view text, NftListing& listing, std::string& reason);

// The same statements written another way (spacing, member order) give the same canonical text;
// empty when `json` is not a JSON array of statements.
std::string CanonicalNftExpression(std::string_view json);

// The handles of the rules a batch added, from nft's text echo of the batch: the lines that start
// with one of `prefixes` ("add rule <table> <chain> "), in order, each ending in " # handle <n>".
// A rule the engine renders cannot hold a line break, so each is one line. kErrorInvalidData when
// such a line has no handle that reads as a number.
uint32_t ReadEchoedRuleHandles(std::string_view echo, std::span<const std::string> prefixes,
                               std::vector<uint64_t>& handles);

// Reads back what FilterBatch::WriteRecord wrote: word 0 the byte count, words 1 to n the bytes,
// four to a word, big-endian, zero padding. kErrorInvalidData for anything else.
uint32_t DecodeFilterRecord(const NftMap& map, std::vector<uint8_t>& bytes);

}  // namespace kivovpn::platform
