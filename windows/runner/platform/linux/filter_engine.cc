#include "windows/runner/platform/filter_engine.h"

#include <nftables/libnftables.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>

#include "windows/runner/platform/process.h"
#include "windows/runner/platform/win32_error.h"

namespace kivovpn::platform {
namespace {

constexpr std::string_view kPersistentTable = "kivovpn";
constexpr std::string_view kProcessTablePrefix = "kivovpn_process_";
constexpr std::string_view kHandleMarker = " # handle ";
constexpr std::string_view kCommentMarker = " comment \"";
// The process table runs before the persistent one on the same hooks: verdicts do not cross
// tables, so it can only mark what the persistent table then accepts.
constexpr int kProcessPriority = -10;
constexpr int kPersistentPriority = 0;

// Owner tables (gone with the netlink socket that made them) arrived in kernel 5.12.
bool KernelHasOwnerTables() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 12);
}

uint32_t CodeFromNftError(std::string_view text) {
  struct Known {
    std::string_view words;
    uint32_t code;
  };
  constexpr Known kKnown[] = {
      {"No such file or directory", kErrorNotFound},
      {"Operation not permitted", kErrorAccessDenied},
      {"Permission denied", kErrorAccessDenied},
      {"File exists", kErrorAlreadyExists},
      {"Device or resource busy", kErrorBusy},
      {"not supported", kErrorNotSupported},
      {"syntax error", kErrorInvalidParameter},
      {"Could not process rule", kErrorInvalidParameter},
      {"Cannot allocate memory", kErrorNotEnoughMemory},
  };
  for (const auto& k : kKnown) {
    if (text.find(k.words) != std::string_view::npos) return k.code;
  }
  return kErrorGenFailure;
}

std::string Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// One table as nft lists it: its dormant flag and every rule with its chain.
struct ParsedTable {
  bool dormant = false;
  // Each chain's "type ..." line; only base chains have one.
  std::map<std::string, std::string> chain_types;
  struct Rule {
    std::string chain;
    uint64_t id;
    std::string name;
    std::string text;
  };
  std::vector<Rule> rules;
};

ParsedTable ParseTable(const std::string& listing) {
  ParsedTable table;
  std::istringstream lines(listing);
  std::string raw;
  std::string chain;
  while (std::getline(lines, raw)) {
    const std::string line = Trim(raw);
    if (line == "flags dormant" && chain.empty()) table.dormant = true;
    if (line.starts_with("chain ")) {
      const size_t end = line.find(' ', 6);
      chain = line.substr(6, end == std::string::npos ? std::string::npos : end - 6);
      continue;
    }
    if (line == "}") {
      chain.clear();
      continue;
    }
    if (!chain.empty() && line.starts_with("type ")) table.chain_types[chain] = line;
    const size_t marker = line.rfind(kHandleMarker);
    if (chain.empty() || marker == std::string::npos || line.starts_with("table ")) continue;
    ParsedTable::Rule rule{
        chain, std::stoull(line.substr(marker + kHandleMarker.size())), {}, line.substr(0, marker)};
    const size_t comment = rule.text.rfind(kCommentMarker);
    if (comment != std::string::npos && rule.text.back() == '"') {
      const size_t start = comment + kCommentMarker.size();
      rule.name = rule.text.substr(start, rule.text.size() - 1 - start);
    }
    table.rules.push_back(std::move(rule));
  }
  return table;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

struct HookedChain {
  const char* chain;
  const char* hook;
};
constexpr HookedChain kHookedChains[] = {{"inbound", "input"}, {"outbound", "output"}};

// The rules of a hooked chain in order, written exactly as nft lists them back.
std::vector<std::string> HookedChainRules(std::string_view chain) {
  const std::string bits = Hex32(kFilterPermitMark);
  return {
      "meta mark & " + bits + " == " + bits + " ct mark set ct mark | " + bits +
          " accept comment \"permit mark\"",
      // The connection mark lets only replies in: a packet of the original direction passes only
      // with its own mark, so a flow stops as soon as the permit that marked it is gone.
      "ct direction reply ct mark & " + bits + " == " + bits + " accept comment \"permit mark\"",
      "jump " + std::string(chain) + "_rules",
  };
}

// Creates whatever chain is missing and rewrites the hooked chains, so a commit also undoes any
// outside change to them. "add table" would wake a dormant table: only a missing one is added.
std::string PersistentSkeleton(bool add_table) {
  const std::string t = "inet " + std::string(kPersistentTable);
  std::string out = add_table ? "add table " + t + "\n" : "";
  for (const auto& [chain, hook] : kHookedChains) {
    const std::string c = t + " " + chain;
    out += "add chain " + c + " { type filter hook " + hook + " priority " +
           std::to_string(kPersistentPriority) + "; policy accept; }\n";
    out += "add chain " + c + "_rules\n";
    out += "flush chain " + c + "\n";
    for (const auto& rule : HookedChainRules(chain)) out += "add rule " + c + " " + rule + "\n";
  }
  return out;
}

// Reads back what FilterBatch::WriteRecord wrote: word 0 the byte count, words 1 to n the bytes.
// The table may have been changed by anyone with the right to, so every word is checked.
uint32_t DecodeRecord(const std::string& listing, std::vector<uint8_t>& bytes) {
  if (listing.find("type mark : mark") == std::string::npos) return kErrorInvalidData;
  const size_t open = listing.find("elements = {");
  if (open == std::string::npos) return kErrorInvalidData;
  const size_t close = listing.find('}', open);
  if (close == std::string::npos) return kErrorInvalidData;
  std::map<uint32_t, uint32_t> words;
  std::istringstream elements(listing.substr(open + 12, close - open - 12));
  std::string element;
  while (std::getline(elements, element, ',')) {
    unsigned key = 0;
    unsigned value = 0;
    char extra = 0;
    if (std::sscanf(element.c_str(), " 0x%x : 0x%x %c", &key, &value, &extra) != 2 ||
        !words.emplace(key, value).second) {
      return kErrorInvalidData;
    }
  }
  const auto size = words.find(0);
  if (size == words.end() || size->second > kMaxFilterRecordSize) return kErrorInvalidData;
  const uint32_t count = (size->second + 3) / 4;
  if (words.size() != count + 1 || words.rbegin()->first != count) return kErrorInvalidData;
  std::vector<uint8_t> out;
  for (uint32_t i = 1; i <= count; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((words[i] >> shift) & 0xFF);
  }
  // Padding beyond the byte count must be zero: anything else is not a record we wrote.
  for (size_t i = size->second; i < out.size(); ++i) {
    if (out[i] != 0) return kErrorInvalidData;
  }
  out.resize(size->second);
  bytes = std::move(out);
  return kErrorSuccess;
}

bool IsRuleChain(FilterTable table, const std::string& chain) {
  if (table == FilterTable::kPersistent)
    return chain == "inbound_rules" || chain == "outbound_rules";
  return chain == "inbound" || chain == "outbound";
}

}  // namespace

struct FilterEngine::Session {
  nft_ctx* context = nullptr;
  ~Session() {
    if (context != nullptr) nft_ctx_free(context);
  }
};

FilterEngine::FilterEngine(std::unique_ptr<Session> session)
    : session_(std::move(session)),
      process_table_(std::string(kProcessTablePrefix) + std::to_string(CurrentProcessId())) {}

FilterEngine::~FilterEngine() = default;

std::unique_ptr<FilterEngine> FilterEngine::Open(uint32_t& error) {
  auto engine = OpenWithoutTable(error);
  if (!engine) return nullptr;
  error = engine->EnsurePersistentTable();
  if (error != kErrorSuccess) return nullptr;
  return engine;
}

std::unique_ptr<FilterEngine> FilterEngine::OpenWithoutTable(uint32_t& error) {
  auto session = std::make_unique<Session>();
  session->context = nft_ctx_new(NFT_CTX_DEFAULT);
  if (session->context == nullptr) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  nft_ctx_output_set_flags(session->context, NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO);
  if (nft_ctx_buffer_output(session->context) != 0 || nft_ctx_buffer_error(session->context) != 0) {
    error = kErrorGenFailure;
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<FilterEngine>(new FilterEngine(std::move(session)));
}

uint32_t FilterEngine::Run(const std::string& commands, std::string* output) {
  const int result = nft_run_cmd_from_buffer(session_->context, commands.c_str());
  const char* out = nft_ctx_get_output_buffer(session_->context);
  const char* err = nft_ctx_get_error_buffer(session_->context);
  if (output != nullptr) *output = out != nullptr ? out : "";
  if (result == 0) return kErrorSuccess;
  last_error_text_ = err != nullptr ? err : "nft failed without a message";
  return CodeFromNftError(last_error_text_);
}

uint32_t FilterEngine::EnsurePersistentTable() {
  // "add table" would also clear the dormant flag, so the table is only made when it is missing.
  std::string listing;
  const uint32_t listed = Run("list table inet " + std::string(kPersistentTable), &listing);
  if (listed == kErrorSuccess) return kErrorSuccess;
  if (listed != kErrorNotFound) return listed;
  return Run(PersistentSkeleton(true), nullptr);
}

uint32_t FilterEngine::Commit(const FilterBatch& batch, std::vector<uint64_t>* added_ids) {
  using Kind = FilterBatch::Kind;
  if (batch.error_ != kErrorSuccess) {
    last_error_text_ = batch.error_text_;
    return batch.error_;
  }
  bool touches_persistent = false;
  bool touches_process = false;
  bool enables = false;
  bool deletes_table = false;
  for (const auto& c : batch.commands_) {
    enables = enables || c.kind == Kind::kEnable;
    deletes_table = deletes_table || c.kind == Kind::kDeleteTable;
    // Emptying a process table never made needs no table.
    if (c.table == FilterTable::kProcess && c.kind == Kind::kDeleteAll && !process_table_made_) {
      continue;
    }
    (c.table == FilterTable::kPersistent ? touches_persistent : touches_process) = true;
  }
  const std::string persistent_name = "inet " + std::string(kPersistentTable);
  // A missing persistent table is made inside the batch itself, so a refused batch leaves the
  // kernel exactly as it was, table or no table.
  bool table_exists = true;
  if (touches_persistent) {
    std::string listing;
    const uint32_t listed = Run("list table " + persistent_name, &listing);
    if (listed == kErrorNotFound) {
      table_exists = false;
    } else if (listed != kErrorSuccess) {
      return listed;
    }
  }
  std::string text;
  if (touches_process && !process_table_made_) {
    if (!KernelHasOwnerTables()) {
      last_error_text_ = "the kernel has no owner tables (5.12 or later needed)";
      return kErrorNotSupported;
    }
    const std::string t = "inet " + process_table_;
    text += "add table " + t + " { flags owner; }\n";
    text += "add chain " + t + " inbound { type filter hook input priority " +
            std::to_string(kProcessPriority) + "; policy accept; }\n";
    text += "add chain " + t + " outbound { type filter hook output priority " +
            std::to_string(kProcessPriority) + "; policy accept; }\n";
  }
  // A batch that deletes the table makes it afresh with its skeleton if it needs it again.
  if (touches_persistent && table_exists && !deletes_table) {
    // The kernel refuses to wake a table after a change to its chains in the same transaction.
    if (enables) text += "add table " + persistent_name + "\n";
    text += PersistentSkeleton(false);
  }
  // Deletions name their chain; a rule's chain comes from the current listing. An unknown id
  // still goes to the kernel, which refuses it and so fails the whole batch.
  std::vector<FilterListing> persistent;
  std::vector<FilterListing> process;
  for (const auto& c : batch.commands_) {
    const bool is_persistent = c.table == FilterTable::kPersistent;
    if (!is_persistent && !touches_process) continue;
    const std::string table = is_persistent ? persistent_name : "inet " + process_table_;
    if (is_persistent && c.kind == Kind::kDeleteTable) {
      if (table_exists) text += "delete table " + table + "\n";
      table_exists = false;
      continue;
    }
    if (is_persistent && !table_exists) {
      text += PersistentSkeleton(true);
      table_exists = true;
    }
    switch (c.kind) {
      case Kind::kAddRule:
        text += "add rule " + table + " " + c.text + "\n";
        continue;
      case Kind::kEnable:
        // Sent without flags, "add table" clears the dormant flag.
        text += "add table " + table + "\n";
        continue;
      case Kind::kRecord: {
        std::string commands = c.text;
        for (size_t at = commands.find("<table>"); at != std::string::npos;
             at = commands.find("<table>", at)) {
          commands.replace(at, 7, table);
        }
        text += commands;
        continue;
      }
      case Kind::kDeleteTable:
      case Kind::kDeleteAll:
      case Kind::kDeleteRule:
        break;
    }
    const char* inbound = is_persistent ? "inbound_rules" : "inbound";
    const char* outbound = is_persistent ? "outbound_rules" : "outbound";
    if (c.kind == Kind::kDeleteAll) {
      text += "flush chain " + table + " " + inbound + "\n";
      text += "flush chain " + table + " " + outbound + "\n";
      continue;
    }
    auto& known = is_persistent ? persistent : process;
    if (known.empty() && (is_persistent || process_table_made_)) {
      if (const uint32_t error = ListRules(c.table, known); error != kErrorSuccess) return error;
    }
    const char* chain = outbound;
    for (const auto& rule : known) {
      if ("handle " + std::to_string(rule.id) == c.text) {
        chain = rule.direction == FilterDirection::kInbound ? inbound : outbound;
      }
    }
    text += "delete rule " + table + " " + chain + " " + c.text + "\n";
  }
  if (text.empty()) return kErrorSuccess;
  std::string output;
  if (const uint32_t error = Run(text, &output); error != kErrorSuccess) return error;
  if (touches_process) process_table_made_ = true;
  if (added_ids != nullptr) {
    // Only the batch's own rules count, not those of a table skeleton made on the way.
    const std::string prefixes[] = {
        "add rule " + persistent_name + " inbound_rules ",
        "add rule " + persistent_name + " outbound_rules ",
        "add rule inet " + process_table_ + " inbound ",
        "add rule inet " + process_table_ + " outbound ",
    };
    added_ids->clear();
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t marker = line.rfind(kHandleMarker);
      const bool own = std::any_of(std::begin(prefixes), std::end(prefixes),
                                   [&](const std::string& p) { return line.starts_with(p); });
      if (!own || marker == std::string::npos) continue;
      added_ids->push_back(std::stoull(line.substr(marker + kHandleMarker.size())));
    }
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::ListRules(FilterTable table, std::vector<FilterListing>& rules) {
  rules.clear();
  const std::string name =
      table == FilterTable::kPersistent ? std::string(kPersistentTable) : process_table_;
  std::string listing;
  if (const uint32_t error = Run("list table inet " + name, &listing); error != kErrorSuccess) {
    // No process table yet simply means no process rules.
    return table == FilterTable::kProcess && error == kErrorNotFound ? kErrorSuccess : error;
  }
  for (auto& rule : ParseTable(listing).rules) {
    if (!IsRuleChain(table, rule.chain)) continue;
    const bool inbound = rule.chain.starts_with("inbound");
    rules.push_back({rule.id, table,
                     inbound ? FilterDirection::kInbound : FilterDirection::kOutbound,
                     std::move(rule.name), std::move(rule.text)});
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::CheckHookedChains(bool& intact) {
  intact = false;
  std::string listing;
  if (const uint32_t error = Run("list table inet " + std::string(kPersistentTable), &listing);
      error != kErrorSuccess) {
    return error;
  }
  const ParsedTable table = ParseTable(listing);
  for (const auto& [chain, hook] : kHookedChains) {
    const auto type = table.chain_types.find(chain);
    if (type == table.chain_types.end() || type->second != "type filter hook " + std::string(hook) +
                                                               " priority filter; policy accept;") {
      return kErrorSuccess;
    }
    std::vector<std::string> rules;
    for (const auto& rule : table.rules) {
      if (rule.chain == chain) rules.push_back(rule.text);
    }
    if (rules != HookedChainRules(chain)) return kErrorSuccess;
  }
  intact = true;
  return kErrorSuccess;
}

uint32_t FilterEngine::ReadRecord(std::string_view name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!IsValidFilterRecordName(name)) return kErrorInvalidParameter;
  std::string listing;
  if (const uint32_t error =
          Run("list map inet " + std::string(kPersistentTable) + " " + std::string(name), &listing);
      error != kErrorSuccess) {
    return error;
  }
  return DecodeRecord(listing, bytes);
}

uint32_t FilterEngine::IsRuleActive(uint64_t id, bool& active) {
  active = false;
  std::string listing;
  const uint32_t error = Run("list table inet " + std::string(kPersistentTable), &listing);
  if (error != kErrorSuccess && error != kErrorNotFound) return error;
  if (error == kErrorSuccess) {
    const ParsedTable table = ParseTable(listing);
    for (const auto& rule : table.rules) {
      if (rule.id == id && IsRuleChain(FilterTable::kPersistent, rule.chain)) {
        active = !table.dormant;
        return kErrorSuccess;
      }
    }
  }
  std::vector<FilterListing> process;
  if (const uint32_t listed = ListRules(FilterTable::kProcess, process); listed != kErrorSuccess) {
    return listed;
  }
  for (const auto& rule : process) {
    if (rule.id == id) active = true;
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::SetEnabled(bool enabled) {
  if (const uint32_t error = EnsurePersistentTable(); error != kErrorSuccess) return error;
  // This nft sends the table's flags with every "add table": without flags it wakes the table.
  const std::string table = "add table inet " + std::string(kPersistentTable);
  return Run(enabled ? table : table + " { flags dormant; }", nullptr);
}

uint32_t FilterEngine::IsEnabled(bool& enabled) {
  std::string listing;
  if (const uint32_t error = Run("list table inet " + std::string(kPersistentTable), &listing);
      error != kErrorSuccess) {
    return error;
  }
  enabled = !ParseTable(listing).dormant;
  return kErrorSuccess;
}

uint32_t FilterEngine::DeleteTable() {
  const uint32_t error = Run("delete table inet " + std::string(kPersistentTable), nullptr);
  return error == kErrorNotFound ? kErrorSuccess : error;
}

uint32_t FilterEngine::ListPermitHolders(std::vector<uint32_t>& pids) {
  pids.clear();
  std::string listing;
  if (const uint32_t error = Run("list tables", &listing); error != kErrorSuccess) return error;
  const std::string prefix = "table inet " + std::string(kProcessTablePrefix);
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    uint32_t pid = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%u", &pid) == 1) pids.push_back(pid);
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
