// The packet filter: a persistent rule table changed only in whole atomic batches, plus per-process
// permits that the kernel removes when the process that made them ends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/ipc/program_group.h"

namespace kivovpn::platform {

struct NftListing;
enum class NftOutput : uint8_t;

// The bit the process permits set on a packet and its connection; the persistent table accepts
// packets carrying it, and replies of connections carrying it, before any of its own rules run. The
// service's own sockets carry it too (SO_MARK), so they pass every block.
inline constexpr uint32_t kFilterPermitMark = 0x20000000;

// Which table a rule lives in: the persistent one (survives the process, can be made dormant) or
// the calling process's permit table (vanishes with the process, may only mark).
enum class FilterTable : uint8_t { kPersistent, kProcess };
// Forwarded packets (for a container, a VM or a shared connection behind this machine) match as
// outbound ones do: local is the source, remote the destination, the interface the one they
// leave through. They have no socket of this machine, and no inbound counterpart: a forward permit
// also marks the connection, so that its replies come back as a permit's replies do.
enum class FilterDirection : uint8_t { kInbound, kOutbound, kForward };
enum class FilterFamily : uint8_t { kAny, kIpv4, kIpv6 };
// kPermitMark is the only action of the process table, and is refused in the persistent one.
enum class FilterAction : uint8_t { kPermit, kBlock, kReject, kPermitMark };

inline constexpr uint8_t kFilterProtocolIcmp = 1;
inline constexpr uint8_t kFilterProtocolTcp = 6;
inline constexpr uint8_t kFilterProtocolUdp = 17;
inline constexpr uint8_t kFilterProtocolIcmpv6 = 58;

struct FilterPrefix {
  FilterFamily family = FilterFamily::kIpv4;  // kIpv4 uses bytes[0..3]
  std::array<uint8_t, 16> bytes{};
  uint8_t length = 32;
};

// Every field set must hold for the rule to match. "Local" and "remote" follow the direction:
// outbound, remote is the destination; inbound, remote is the source.
struct FilterMatch {
  FilterFamily family = FilterFamily::kAny;
  std::optional<uint8_t> protocol;
  // Ports need protocol TCP or UDP, or no protocol at all: then they match TCP and UDP alike.
  std::optional<uint16_t> local_port;
  std::optional<uint16_t> remote_port;
  std::optional<FilterPrefix> local_address;
  std::optional<FilterPrefix> remote_address;
  std::optional<uint8_t> icmp_type;  // needs protocol ICMP or ICMPv6
  std::optional<uint8_t> icmp_code;  // needs protocol ICMP or ICMPv6
  bool not_loopback = false;
  std::optional<std::string> interface_name;  // 1 to 15 of [A-Za-z0-9_.-]
  // Sockets made by a process of this group (nftables `socket cgroupv2`), outbound only (a
  // forwarded packet has no socket here). The path is resolved to the group's id when the rule is
  // added, in the caller's mount namespace.
  std::optional<ProgramGroupMatch> socket_group;
  // All of these bits set: outbound on the packet (its socket's SO_MARK), inbound on the local
  // socket that receives it.
  std::optional<uint32_t> packet_mark_bits;
};

struct FilterRule {
  FilterTable table = FilterTable::kPersistent;
  FilterDirection direction = FilterDirection::kOutbound;
  FilterMatch match;
  FilterAction action = FilterAction::kBlock;
  // 1 to 128 bytes of well-formed UTF-8 without control characters, '"' or '\\' (so nothing can end
  // or escape the quoted nft string); carried as the rule's comment.
  std::string name;
};

// Byte records kept in the persistent table beside the rules (a named map of 32-bit words), so
// that a record outlives the process like the rules do. Names are 1 to 64 of [a-z0-9_], beginning
// with a letter.
inline constexpr size_t kMaxFilterRecordSize = 1024;
bool IsValidFilterRecordName(std::string_view name);

// One rule as the kernel holds it: its id (the rule handle), name and the rule's text (its
// statements as nft's JSON listing gives them, in a canonical form), which is what a listing
// comparison looks at.
struct FilterListing {
  uint64_t id = 0;
  FilterTable table = FilterTable::kPersistent;
  FilterDirection direction = FilterDirection::kOutbound;
  std::string name;
  std::string text;
  bool operator==(const FilterListing&) const = default;
};

// A chain, or a rule of it, in a table that is none of the engine's own (persistent, boot or
// process tables): what someone else put into the filter. A chain carries no comment.
struct ForeignFilterObject {
  std::string family;
  std::string table;
  std::string chain;
  std::string comment;
  std::string expression;  // a rule's statements as in FilterListing::text; empty for a chain
};

// The changes of one transaction, collected before anything reaches the kernel. A rule that fails
// validation poisons the batch: committing it is refused and nothing changes.
class FilterBatch {
 public:
  void AddRule(const FilterRule& rule);
  void DeleteRule(FilterTable table, uint64_t id);
  // Removes every rule of the table (the table and its chains stay); a process table not yet made
  // stays unmade.
  void DeleteAllRules(FilterTable table);
  // Creates the persistent table when missing and wakes it when dormant.
  void EnablePersistentTable();
  // Removes the persistent table with every rule and record; a later command of the same batch that
  // needs the table creates it again, so the batch can start the table afresh.
  void DeletePersistentTable();
  // Replaces (or creates) the named record of the persistent table with these bytes.
  void WriteRecord(std::string_view name, std::span<const uint8_t> bytes);
  // Removes the named record; nothing happens when it does not exist.
  void DeleteRecord(std::string_view name);
  // Removes the boot table; nothing happens when it does not exist. In the batch that installs the
  // persistent set, the set takes over from the boot table in one step.
  void DeleteBootTable();

  uint32_t error() const { return error_; }
  const std::string& error_text() const { return error_text_; }

 private:
  friend class FilterEngine;
  enum class Kind : uint8_t {
    kAddRule,
    kDeleteRule,
    kDeleteAll,
    kEnable,
    kDeleteTable,
    kRecord,
    kDeleteBootTable,
  };
  struct Command {
    FilterTable table;
    Kind kind;
    // kAddRule: chain and rule; kDeleteRule: "handle <id>"; kRecord: nft commands with the
    // placeholder "<table>" for the table's full name.
    std::string text;
  };
  void Poison(uint32_t error, std::string text);
  std::vector<Command> commands_;
  uint32_t error_ = 0;
  std::string error_text_;
};

// The chain of a table that holds the rules of a direction.
const char* FilterRuleChain(FilterTable table, FilterDirection direction);

// Renders a rule as the nft statement that follows "add rule <family> <table> <chain>", or fails
// with kErrorInvalidParameter (and a reason) when the description is not allowed.
uint32_t RenderFilterRule(const FilterRule& rule, std::string& text, std::string& reason);

// The filter of the calling process's network namespace. One engine per process: its kernel
// session owns the process table, which goes when the engine (or the process) goes.
class FilterEngine {
 public:
  // Opens the session and creates the persistent table (enabled) when it is missing.
  static std::unique_ptr<FilterEngine> Open(uint32_t& error);
  // Opens the session and creates nothing: for readers, and for writers whose batches create the
  // persistent table inside their own transaction.
  static std::unique_ptr<FilterEngine> OpenWithoutTable(uint32_t& error);
  ~FilterEngine();
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;

  // Runs the batch as one transaction. On success `added_ids` holds the ids of the added rules in
  // the order they were added; on failure nothing changed. A batch for the persistent table also
  // rebuilds the table's hooked chains.
  uint32_t Commit(const FilterBatch& batch, std::vector<uint64_t>* added_ids = nullptr);
  // The process table is the calling process's own, whichever engine of the process made it.
  uint32_t ListRules(FilterTable table, std::vector<FilterListing>& rules);
  // The named record of the persistent table; kErrorNotFound when it (or the table) is missing,
  // kErrorInvalidData when what the table holds is not a whole record.
  uint32_t ReadRecord(std::string_view name, std::vector<uint8_t>& bytes);
  // Whether the persistent table's hooked chains hold exactly what every commit writes there (the
  // mark accepts and the jumps to the rule chains): without them no rule of the table applies.
  uint32_t CheckHookedChains(bool& intact);
  // Keeps a guard table beside the persistent one for this engine's life: an owner table, which
  // another program can neither change nor delete and which goes with this engine's kernel
  // session, on the same hooks and holding the same rules. From now on every transaction that
  // changes the persistent table's rules writes the guard's in the same batch, so a packet meets
  // both and an outside flush of the persistent table leaves the guard blocking. Made empty here;
  // fails when the kernel has no owner tables or another live process holds the namespace's
  // guard. For the one long-lived process that holds the policy: a short-lived one's guard would
  // vanish with it.
  uint32_t KeepGuardTable();
  // Whether the namespace's guard table exists as an owner table, its hooked chains hold what
  // every commit writes there, and its rule chains hold what the persistent table's hold, in the
  // same order. Any engine of the namespace can ask.
  uint32_t CheckGuardTable(bool& intact);
  // The ids of the persistent rules whose copies the guard this engine keeps holds, sorted; none
  // when it keeps no guard, or the guard holds no whole copy (the table asleep, an id the echo did
  // not give). No kernel read: no one else can change the guard, so it holds what was written.
  std::optional<std::vector<uint64_t>> GuardedRuleIds() const;
  // A rule counts only while it exists and its table is not dormant.
  uint32_t IsRuleActive(uint64_t id, bool& active);
  // Dormant (disabled) persistent table: still present, applies nothing; a guard then holds no
  // rules either, until the table wakes.
  uint32_t SetEnabled(bool enabled);
  uint32_t IsEnabled(bool& enabled);
  // Removes the persistent table (and empties a guard); the next commit creates it again,
  // enabled.
  uint32_t DeleteTable();
  // The pids of the processes holding a process table in this namespace.
  uint32_t ListPermitHolders(std::vector<uint32_t>& pids);
  // Every chain and rule outside the engine's own tables, in this namespace.
  uint32_t ListForeignObjects(std::vector<ForeignFilterObject>& objects);

  // The boot table: the machine's filters from its start until the persistent set takes over,
  // loaded from what the service kept (rules of the persistent kind, blocks only). Loading
  // replaces any boot table in one transaction; on failure nothing changed.
  uint32_t LoadBootTable(std::span<const FilterRule> rules);
  uint32_t BootTableExists(bool& exists);

  // The text of the last failure, for diagnostics.
  const std::string& LastErrorText() const { return last_error_text_; }

 private:
  struct Session;
  explicit FilterEngine(std::unique_ptr<Session> session);
  uint32_t Run(const std::string& commands, NftOutput output_kind, std::string* output);
  // A JSON listing read; kErrorInvalidData when it cannot be.
  uint32_t List(const std::string& command, NftListing& listing);
  uint32_t ListChain(const std::string& table, const char* chain, NftListing& listing);
  uint32_t TableFlags(const std::string& table, uint32_t& flags);
  uint32_t EnsurePersistentTable();
  uint32_t CheckHookedChainsOf(const std::string& table, int priority, bool& intact);
  // The guard's commands for this persistent rule set, and the echoed ids of its rules taken
  // after a commit that added them.
  struct GuardRule {
    uint64_t id = 0;     // the persistent rule's; 0 when the echo did not give it
    std::string text;    // chain and rule, as FilterBatch holds it
    // Added by the batch being committed: its place among the batch's persistent adds, whose
    // echo gives the id.
    std::optional<size_t> added;
  };
  std::string GuardCommands(const std::vector<GuardRule>& rules) const;

  std::unique_ptr<Session> session_;
  std::string process_table_;
  bool process_table_made_ = false;
  bool guard_made_ = false;
  // What the persistent rule chains hold as this engine last wrote them, which the guard copies.
  std::vector<GuardRule> guard_rules_;
  // The guard was last written empty for a sleeping persistent table.
  bool guard_asleep_ = false;
  std::string last_error_text_;
};

}  // namespace kivovpn::platform
