#include "windows/runner/platform/network/filter_engine.h"

#include <linux/netfilter/nf_tables.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/filter_engine_boot_linux.h"
#include "windows/runner/platform/network/nft_library_linux.h"
#include "windows/runner/platform/network/nft_listing_linux.h"
#include "windows/runner/platform/network/nft_table_flags_linux.h"
#include "windows/runner/platform/network/nft_table_names_linux.h"

namespace kivovpn::platform {

namespace {

constexpr std::string_view kPersistentTable = kNftPersistentTable;
constexpr std::string_view kProcessTablePrefix = kNftProcessTablePrefix;
// The process table runs before the persistent one on the same hooks: verdicts do not cross
// tables, so it can only mark what the persistent table then accepts.
constexpr int kProcessPriority = -10;
constexpr int kPersistentPriority = 0;
// The guard runs after the process table's marks, like the persistent table; a packet passes only
// when both accept, whichever runs first.
constexpr std::string_view kGuardTable = kNftGuardTable;
constexpr int kGuardPriority = 5;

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

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

struct HookedChain {
  const char* chain;
  const char* hook;
};
// Forwarded packets pass neither input nor output: without the forward hook, whatever routes
// through this machine would leave past every rule.
constexpr HookedChain kHookedChains[] = {
    {"inbound", "input"}, {"outbound", "output"}, {"forward", "forward"}};

// The rules of a hooked chain in order, as written.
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

// The same rules as nft's JSON listing gives them back: statements and comment.
std::vector<std::pair<std::string, std::string>> ListedHookedChainRules(std::string_view chain) {
  const std::string m = std::to_string(kFilterPermitMark);
  const auto masked = [&](const char* key) {
    return R"({"match":{"op":"==","left":{"&":[{")" + std::string(key) + R"(":{"key":"mark"}},)" +
           m + R"(]},"right":)" + m + "}}";
  };
  return {
      {CanonicalNftExpression("[" + masked("meta") +
                              R"(,{"mangle":{"key":{"ct":{"key":"mark"}},"value":{"|":[{"ct":)" +
                              R"({"key":"mark"}},)" + m + R"(]}}},{"accept":null}])"),
       "permit mark"},
      {CanonicalNftExpression(
           R"([{"match":{"op":"==","left":{"ct":{"key":"direction"}},"right":"reply"}},)" +
           masked("ct") + R"(,{"accept":null}])"),
       "permit mark"},
      {CanonicalNftExpression(R"([{"jump":{"target":")" + std::string(chain) + R"(_rules"}}])"),
       ""},
  };
}

// Creates whatever chain of the table is missing and rewrites its hooked chains, so a commit also
// undoes any outside change to them.
std::string HookedSkeleton(std::string_view table, int priority) {
  const std::string t = "inet " + std::string(table);
  std::string out;
  for (const auto& [chain, hook] : kHookedChains) {
    const std::string c = t + " " + chain;
    out += "add chain " + c + " { type filter hook " + hook + " priority " +
           std::to_string(priority) + "; policy accept; }\n";
    out += "add chain " + c + "_rules\n";
    out += "flush chain " + c + "\n";
    for (const auto& rule : HookedChainRules(chain)) out += "add rule " + c + " " + rule + "\n";
  }
  return out;
}

// "add table" would wake a dormant table: only a missing one is added.
std::string PersistentSkeleton(bool add_table) {
  const std::string t = "inet " + std::string(kPersistentTable);
  return (add_table ? "add table " + t + "\n" : "") +
         HookedSkeleton(kPersistentTable, kPersistentPriority);
}

// A table's rule chains are listed in this order, inbound first as they were made.
constexpr FilterDirection kDirections[] = {FilterDirection::kInbound, FilterDirection::kOutbound,
                                           FilterDirection::kForward};

// How nft is asked to print: nothing that is read, a JSON listing, or the echo of a batch's own
// commands with their handles. Only listings that print no table are asked for as JSON: this nft
// prints a table with one flag (a dormant or an owner table) from freed memory. The echo stays
// text: as JSON, this nft leaks every map element it echoes.
uint32_t OutputFlags(NftOutput output) {
  switch (output) {
    case NftOutput::kIgnored:
      return 0;
    case NftOutput::kJson:
      return NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE;
    case NftOutput::kEcho:
      return NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO;
  }
  return 0;
}

}  // namespace

struct FilterEngine::Session {
  const NftLibrary* nft = nullptr;
  nft_ctx* context = nullptr;
  // Asks the kernel for table flags, from the same namespace as the nft context.
  NetlinkSocket flags_socket;
  ~Session() {
    if (context != nullptr) nft->ctx_free(context);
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
  session->nft = LoadNftLibrary();
  if (session->nft == nullptr) {
    error = kErrorNotSupported;  // no packet filter on this system
    return nullptr;
  }
  const NftLibrary& nft = *session->nft;
  session->context = nft.ctx_new(NFT_CTX_DEFAULT);
  if (session->context == nullptr) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  if (nft.ctx_buffer_output(session->context) != 0 || nft.ctx_buffer_error(session->context) != 0) {
    error = kErrorGenFailure;
    return nullptr;
  }
  session->flags_socket = OpenNftTableFlagsSocket(error);
  if (!session->flags_socket) return nullptr;
  error = kErrorSuccess;
  return std::unique_ptr<FilterEngine>(new FilterEngine(std::move(session)));
}

uint32_t FilterEngine::Run(const std::string& commands, NftOutput output_kind,
                           std::string* output) {
  const NftLibrary& nft = *session_->nft;
  nft.ctx_output_set_flags(session_->context, OutputFlags(output_kind));
  const int result = nft.run_cmd_from_buffer(session_->context, commands.c_str());
  const char* out = nft.ctx_get_output_buffer(session_->context);
  const char* err = nft.ctx_get_error_buffer(session_->context);
  if (output != nullptr) *output = out != nullptr ? out : "";
  if (result == 0) return kErrorSuccess;
  last_error_text_ = err != nullptr ? err : "nft failed without a message";
  return CodeFromNftError(last_error_text_);
}

uint32_t FilterEngine::List(const std::string& command, NftListing& listing) {
  std::string output;
  if (const uint32_t error = Run(command, NftOutput::kJson, &output); error != kErrorSuccess) {
    return error;
  }
  std::string reason;
  if (ReadNftListing(output, listing, reason) != kErrorSuccess) {
    last_error_text_ = "\"" + command + "\" listed what cannot be read: " + reason;
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::ListChain(const std::string& table, const char* chain, NftListing& listing) {
  return List("list chain inet " + table + " " + chain, listing);
}

uint32_t FilterEngine::TableFlags(const std::string& table, uint32_t& flags) {
  const uint32_t error = ReadNftTableFlags(session_->flags_socket.get(), table, flags);
  if (error != kErrorSuccess) last_error_text_ = "the flags of table " + table + " not read";
  return error;
}

uint32_t FilterEngine::EnsurePersistentTable() {
  // "add table" would also clear the dormant flag, so the table is only made when it is missing.
  uint32_t flags = 0;
  const uint32_t found = TableFlags(std::string(kPersistentTable), flags);
  if (found != kErrorNotFound) return found;
  // A table made afresh holds no rules: neither does the guard.
  std::string text = PersistentSkeleton(true);
  if (guard_made_) text += GuardCommands({});
  if (const uint32_t error = Run(text, NftOutput::kIgnored, nullptr); error != kErrorSuccess) {
    return error;
  }
  guard_rules_.clear();
  guard_asleep_ = false;
  return kErrorSuccess;
}

std::string FilterEngine::GuardCommands(const std::vector<GuardRule>& rules) const {
  // The whole guard is written anew: its rules are the persistent rule chains' as rendered for
  // them, so the two tables cannot drift apart.
  std::string out = HookedSkeleton(kGuardTable, kGuardPriority);
  const std::string t = "inet " + std::string(kGuardTable);
  for (const auto& hooked : kHookedChains) {
    out += "flush chain " + t + " " + hooked.chain + "_rules\n";
  }
  for (const auto& rule : rules) out += "add rule " + t + " " + rule.text + "\n";
  return out;
}

uint32_t FilterEngine::KeepGuardTable() {
  if (guard_made_) return kErrorSuccess;
  if (!KernelHasOwnerTables()) {
    last_error_text_ = "the kernel has no owner tables (5.12 or later needed)";
    return kErrorNotSupported;
  }
  const std::string t = "inet " + std::string(kGuardTable);
  // A table of the name that no live session owns is a leftover and goes; one that another live
  // process owns refuses the deletion, and so this whole transaction.
  uint32_t flags = 0;
  const uint32_t found = TableFlags(std::string(kGuardTable), flags);
  if (found != kErrorSuccess && found != kErrorNotFound) return found;
  std::string text = found == kErrorSuccess ? "delete table " + t + "\n" : "";
  text += "add table " + t + " { flags owner; }\n" + GuardCommands({});
  if (const uint32_t error = Run(text, NftOutput::kIgnored, nullptr); error != kErrorSuccess) {
    return error;
  }
  guard_made_ = true;
  guard_rules_.clear();
  return kErrorSuccess;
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
  std::string boot_text;
  for (const auto& c : batch.commands_) {
    if (c.kind == Kind::kDeleteBootTable) {
      boot_text = BootTableDeletion();
      continue;
    }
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
  bool dormant = false;
  if (touches_persistent) {
    uint32_t flags = 0;
    const uint32_t found = TableFlags(std::string(kPersistentTable), flags);
    if (found == kErrorNotFound) {
      table_exists = false;
    } else if (found != kErrorSuccess) {
      return found;
    }
    dormant = table_exists && (flags & NFT_TABLE_F_DORMANT) != 0 && !enables && !deletes_table;
  }
  std::string text;
  if (touches_process && !process_table_made_) {
    if (!KernelHasOwnerTables()) {
      last_error_text_ = "the kernel has no owner tables (5.12 or later needed)";
      return kErrorNotSupported;
    }
    const std::string t = "inet " + process_table_;
    text += "add table " + t + " { flags owner; }\n";
    for (const auto& [chain, hook] : kHookedChains) {
      text += "add chain " + t + " " + chain + " { type filter hook " + hook + " priority " +
              std::to_string(kProcessPriority) + "; policy accept; }\n";
    }
  }
  // The guard follows the persistent rule chains: what this engine last wrote there (nothing when
  // the table is missing), changed by the batch in its order.
  const bool guards = guard_made_ && touches_persistent;
  std::vector<GuardRule> guard_rules = table_exists ? guard_rules_ : std::vector<GuardRule>{};
  size_t persistent_adds = 0;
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
    if (c.kind == Kind::kDeleteBootTable || (!is_persistent && !touches_process)) continue;
    const std::string table = is_persistent ? persistent_name : "inet " + process_table_;
    if (is_persistent && c.kind == Kind::kDeleteTable) {
      if (table_exists) text += "delete table " + table + "\n";
      table_exists = false;
      guard_rules.clear();
      continue;
    }
    if (is_persistent && !table_exists) {
      text += PersistentSkeleton(true);
      table_exists = true;
    }
    switch (c.kind) {
      case Kind::kAddRule:
        text += "add rule " + table + " " + c.text + "\n";
        if (is_persistent) guard_rules.push_back({0, c.text, persistent_adds++});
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
      case Kind::kDeleteBootTable:
      case Kind::kDeleteTable:
      case Kind::kDeleteAll:
      case Kind::kDeleteRule:
        break;
    }
    if (c.kind == Kind::kDeleteAll) {
      for (const FilterDirection direction : kDirections) {
        text += "flush chain " + table + " " + FilterRuleChain(c.table, direction) + "\n";
      }
      if (is_persistent) guard_rules.clear();
      continue;
    }
    auto& known = is_persistent ? persistent : process;
    if (known.empty() && (is_persistent || process_table_made_)) {
      if (const uint32_t error = ListRules(c.table, known); error != kErrorSuccess) return error;
    }
    const char* chain = FilterRuleChain(c.table, FilterDirection::kOutbound);
    for (const auto& rule : known) {
      if ("handle " + std::to_string(rule.id) == c.text) {
        chain = FilterRuleChain(c.table, rule.direction);
      }
    }
    text += "delete rule " + table + " " + chain + " " + c.text + "\n";
    if (is_persistent) {
      std::erase_if(guard_rules, [&](const GuardRule& rule) {
        return rule.id != 0 && "handle " + std::to_string(rule.id) == c.text;
      });
    }
  }
  // A table left asleep applies nothing, and neither does its guard.
  if (guards) text += GuardCommands(dormant ? std::vector<GuardRule>{} : guard_rules);
  text += boot_text;
  if (text.empty()) return kErrorSuccess;
  // The guard needs the ids of the persistent rules it copies, for a later deletion by id.
  const bool guard_ids =
      guards && std::any_of(guard_rules.begin(), guard_rules.end(),
                            [](const GuardRule& r) { return r.added.has_value(); });
  std::string output;
  const NftOutput echo = added_ids != nullptr || guard_ids ? NftOutput::kEcho : NftOutput::kIgnored;
  if (const uint32_t error = Run(text, echo, &output); error != kErrorSuccess) return error;
  if (touches_process) process_table_made_ = true;
  // Only the batch's own rules count, not those of a table skeleton made on the way, nor the
  // guard's copies.
  std::vector<std::string> own;
  for (const FilterDirection direction : kDirections) {
    own.push_back("add rule " + persistent_name + " " +
                  FilterRuleChain(FilterTable::kPersistent, direction) + " ");
  }
  if (guards) {
    std::vector<uint64_t> persistent_ids;
    const bool read =
        !guard_ids || ReadEchoedRuleHandles(output, own, persistent_ids) == kErrorSuccess;
    for (auto& rule : guard_rules) {
      // The echo gives every add of the batch, also one a later flush of it took away. An id not
      // read stays 0: such a copy goes only with the next flush of the rules.
      if (rule.added && read && *rule.added < persistent_ids.size()) {
        rule.id = persistent_ids[*rule.added];
      }
      rule.added.reset();
    }
    guard_rules_ = std::move(guard_rules);
    guard_asleep_ = dormant;
  }
  if (added_ids == nullptr) return kErrorSuccess;
  for (const FilterDirection direction : kDirections) {
    own.push_back("add rule inet " + process_table_ + " " +
                  FilterRuleChain(FilterTable::kProcess, direction) + " ");
  }
  if (ReadEchoedRuleHandles(output, own, *added_ids) != kErrorSuccess) {
    last_error_text_ = "the batch was committed, but its echo cannot be read";
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::ListRules(FilterTable table, std::vector<FilterListing>& rules) {
  rules.clear();
  const bool is_persistent = table == FilterTable::kPersistent;
  const std::string name = is_persistent ? std::string(kPersistentTable) : process_table_;
  if (is_persistent) {
    uint32_t flags = 0;
    if (const uint32_t error = TableFlags(name, flags); error != kErrorSuccess) return error;
  }
  for (const FilterDirection direction : kDirections) {
    const char* chain = FilterRuleChain(table, direction);
    NftListing listing;
    const uint32_t error = ListChain(name, chain, listing);
    // A chain that is gone holds no rules; no process table yet simply means no process rules.
    if (error == kErrorNotFound) continue;
    if (error != kErrorSuccess) return error;
    for (auto& rule : listing.rules) {
      if (rule.table != name || rule.chain != chain) continue;
      rules.push_back(
          {rule.handle, table, direction, std::move(rule.comment), std::move(rule.expression)});
    }
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::CheckHookedChains(bool& intact) {
  return CheckHookedChainsOf(std::string(kPersistentTable), kPersistentPriority, intact);
}

uint32_t FilterEngine::CheckHookedChainsOf(const std::string& table, int priority, bool& intact) {
  intact = false;
  uint32_t flags = 0;
  if (const uint32_t error = TableFlags(table, flags); error != kErrorSuccess) return error;
  for (const auto& hooked : kHookedChains) {
    const std::string_view chain = hooked.chain;
    const std::string_view hook = hooked.hook;
    NftListing listing;
    const uint32_t error = ListChain(table, hooked.chain, listing);
    if (error == kErrorNotFound) return kErrorSuccess;
    if (error != kErrorSuccess) return error;
    const auto base = std::find_if(listing.chains.begin(), listing.chains.end(),
                                   [&](const NftChain& c) { return c.name == chain; });
    if (base == listing.chains.end() || base->type != "filter" || base->hook != hook ||
        base->priority != priority || base->policy != "accept") {
      return kErrorSuccess;
    }
    std::vector<std::pair<std::string, std::string>> rules;
    for (const auto& rule : listing.rules) {
      if (rule.chain == chain) rules.emplace_back(rule.expression, rule.comment);
    }
    if (rules != ListedHookedChainRules(chain)) return kErrorSuccess;
  }
  intact = true;
  return kErrorSuccess;
}

std::optional<std::vector<uint64_t>> FilterEngine::GuardedRuleIds() const {
  if (!guard_made_ || guard_asleep_) return std::nullopt;
  std::vector<uint64_t> ids;
  for (const auto& rule : guard_rules_) {
    if (rule.id == 0) return std::nullopt;
    ids.push_back(rule.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

uint32_t FilterEngine::CheckGuardTable(bool& intact) {
  intact = false;
  const std::string guard(kGuardTable);
  uint32_t flags = 0;
  const uint32_t found = TableFlags(guard, flags);
  if (found == kErrorNotFound) return kErrorSuccess;
  if (found != kErrorSuccess) return found;
  // A table of the name that anyone may change guards nothing.
  if ((flags & NFT_TABLE_F_OWNER) == 0 || (flags & NFT_TABLE_F_DORMANT) != 0) return kErrorSuccess;
  bool hooked = false;
  if (const uint32_t error = CheckHookedChainsOf(guard, kGuardPriority, hooked);
      error != kErrorSuccess || !hooked) {
    return error;
  }
  // A rule chain that is gone holds no rules.
  const auto rules = [&](const std::string& table, const std::string& chain,
                         std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    NftListing listing;
    const uint32_t error = ListChain(table, chain.c_str(), listing);
    if (error == kErrorNotFound) return kErrorSuccess;
    if (error != kErrorSuccess) return error;
    for (auto& rule : listing.rules) {
      if (rule.table == table && rule.chain == chain) {
        out.emplace_back(std::move(rule.expression), std::move(rule.comment));
      }
    }
    return kErrorSuccess;
  };
  for (const auto& hooked_chain : kHookedChains) {
    const std::string chain = std::string(hooked_chain.chain) + "_rules";
    std::vector<std::pair<std::string, std::string>> persistent;
    std::vector<std::pair<std::string, std::string>> guarded;
    if (const uint32_t error = rules(std::string(kPersistentTable), chain, persistent);
        error != kErrorSuccess) {
      return error;
    }
    if (const uint32_t error = rules(guard, chain, guarded); error != kErrorSuccess) return error;
    if (guarded != persistent) return kErrorSuccess;
  }
  intact = true;
  return kErrorSuccess;
}

uint32_t FilterEngine::ReadRecord(std::string_view name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!IsValidFilterRecordName(name)) return kErrorInvalidParameter;
  NftListing listing;
  if (const uint32_t error =
          List("list map inet " + std::string(kPersistentTable) + " " + std::string(name), listing);
      error != kErrorSuccess) {
    return error;
  }
  const auto map = std::find_if(listing.maps.begin(), listing.maps.end(), [&](const NftMap& m) {
    return m.table == kPersistentTable && m.name == name;
  });
  if (map == listing.maps.end()) return kErrorInvalidData;
  return DecodeFilterRecord(*map, bytes);
}

uint32_t FilterEngine::IsRuleActive(uint64_t id, bool& active) {
  active = false;
  uint32_t flags = 0;
  const uint32_t found = TableFlags(std::string(kPersistentTable), flags);
  if (found != kErrorSuccess && found != kErrorNotFound) return found;
  if (found == kErrorSuccess) {
    std::vector<FilterListing> persistent;
    if (const uint32_t listed = ListRules(FilterTable::kPersistent, persistent);
        listed != kErrorSuccess) {
      return listed;
    }
    for (const auto& rule : persistent) {
      if (rule.id == id) {
        active = (flags & NFT_TABLE_F_DORMANT) == 0;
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
  std::string text = enabled ? table + "\n" : table + " { flags dormant; }\n";
  // The guard applies what the persistent table applies: nothing while it sleeps.
  if (guard_made_) text += GuardCommands(enabled ? guard_rules_ : std::vector<GuardRule>{});
  if (const uint32_t error = Run(text, NftOutput::kIgnored, nullptr); error != kErrorSuccess) {
    return error;
  }
  guard_asleep_ = !enabled;
  return kErrorSuccess;
}

uint32_t FilterEngine::IsEnabled(bool& enabled) {
  uint32_t flags = 0;
  if (const uint32_t error = TableFlags(std::string(kPersistentTable), flags);
      error != kErrorSuccess) {
    return error;
  }
  enabled = (flags & NFT_TABLE_F_DORMANT) == 0;
  return kErrorSuccess;
}

uint32_t FilterEngine::DeleteTable() {
  uint32_t flags = 0;
  const uint32_t found = TableFlags(std::string(kPersistentTable), flags);
  if (found != kErrorSuccess && found != kErrorNotFound) return found;
  // A table already gone (deleted by another program) still leaves the guard's copies to empty.
  std::string text =
      found == kErrorSuccess ? "delete table inet " + std::string(kPersistentTable) + "\n" : "";
  if (guard_made_) text += GuardCommands({});
  if (text.empty()) return kErrorSuccess;
  if (const uint32_t error = Run(text, NftOutput::kIgnored, nullptr); error != kErrorSuccess) {
    return error;
  }
  guard_rules_.clear();
  return kErrorSuccess;
}

uint32_t FilterEngine::ListPermitHolders(std::vector<uint32_t>& pids) {
  pids.clear();
  // Tables are found through their chains: a listing of tables would print their owner flag.
  NftListing listing;
  if (const uint32_t error = List("list chains", listing); error != kErrorSuccess) return error;
  for (const auto& chain : listing.chains) {
    if (chain.family != "inet" || !chain.table.starts_with(kProcessTablePrefix)) continue;
    const std::string_view digits =
        std::string_view(chain.table).substr(kProcessTablePrefix.size());
    uint32_t pid = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (status != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return kErrorSuccess;
}

uint32_t FilterEngine::ListForeignObjects(std::vector<ForeignFilterObject>& objects) {
  objects.clear();
  NftListing listing;
  if (const uint32_t error = List("list ruleset", listing); error != kErrorSuccess) return error;
  // A rule names its table but not the table's family: the family is the one of its chain.
  auto own = [](std::string_view family, std::string_view table) {
    return family == "inet" &&
           (table == kNftPersistentTable || table == kNftGuardTable || table == kNftBootTable ||
            table.starts_with(kNftProcessTablePrefix));
  };
  std::map<std::pair<std::string, std::string>, std::string> families;
  for (const NftChain& chain : listing.chains) {
    families.emplace(std::make_pair(chain.table, chain.name), chain.family);
    if (own(chain.family, chain.table)) continue;
    objects.push_back({.family = chain.family,
                       .table = chain.table,
                       .chain = chain.name,
                       .comment = {},
                       .expression = {}});
  }
  for (const NftRule& rule : listing.rules) {
    const auto found = families.find({rule.table, rule.chain});
    const std::string family = found != families.end() ? found->second : std::string();
    if (own(family, rule.table)) continue;
    objects.push_back({.family = family,
                       .table = rule.table,
                       .chain = rule.chain,
                       .comment = rule.comment,
                       .expression = rule.expression});
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
