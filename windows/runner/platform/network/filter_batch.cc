/*
 * Turns typed filter changes into fragments of nft command text and queues them in commands_, in
 * call order; nothing is run here. RenderFilterRule checks a rule in full before it builds any
 * text, and AddRule puts the chain name in front of the result. The first bad input poisons the
 * batch: error_ and error_text_ keep that failure and the later calls add nothing, so a caller can
 * queue a whole series and look at the error once. Records travel the same way, stored as elements
 * of nft maps.
 */
#include <cstdio>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"

namespace kivovpn::platform {
namespace {

// nft refuses comments above 128 bytes; names keep to characters that need no escaping inside a
// quoted nft string, so outside input can never end the quote.
constexpr size_t kMaxNameLength = 128;
// Linux keeps interface names in 16 bytes, the terminating zero included.
constexpr size_t kMaxInterfaceNameLength = 15;
constexpr size_t kMaxRecordNameLength = 64;
constexpr size_t kMaxGroupPathLength = 255;
constexpr uint32_t kMaxGroupLevel = 255;

// The length of the well-formed UTF-8 sequence that starts at `at` (shortest form, no surrogates,
// at most U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  // The smallest code point the length may carry. It catches overlong forms: E0 80 80 decodes to
  // 0, below 0x800.
  uint32_t min = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the following bytes without a check of its own.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Six bits are added per byte: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Shared by interface names and group paths. Leaving out `*` matters for the former, since nft
// reads a trailing one as a wildcard.
bool IsInterfaceCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The limit counts bytes, not characters: 64 two-byte characters fill it.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(name, i);
    // C1 controls (U+0080 to U+009F) are control characters too.
    if (length == 0 || (length == 2 && c == 0xC2 && static_cast<uint8_t>(name[i + 1]) < 0xA0)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameLength) return false;
  for (char c : name) {
    if (!IsInterfaceCharacter(c)) return false;
  }
  return true;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// IPv6 is written as eight groups with no `::`, so 2001:db8::/32 comes out as
// 2001:db8:0:0:0:0:0:0/32. Bits beyond the prefix length are printed as given.
std::string PrefixText(const FilterPrefix& prefix) {
  char text[64];
  const auto& b = prefix.bytes;
  if (prefix.family == FilterFamily::kIpv4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%u", b[0], b[1], b[2], b[3], prefix.length);
    return text;
  }
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(text, sizeof text, "%s%x", i == 0 ? "" : ":", (b[i] << 8) | b[i + 1]);
    out += text;
  }
  return out + "/" + std::to_string(prefix.length);
}

// A group path below /sys/fs/cgroup: components of [A-Za-z0-9_.-], none empty, "." or "..", so
// that it stays inside the quotes and below the cgroup folder.
bool IsValidGroupPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxGroupPathLength) return false;
  size_t start = 0;
  // Runs one step past the end so that the last component is checked like the others. In "a/b" the
  // parts are cut at i = 1 and i = 3. A leading, trailing or doubled slash gives an empty part and
  // is refused.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      if (!IsInterfaceCharacter(path[i])) return false;
      continue;
    }
    const std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = i + 1;
  }
  return true;
}

// A prefix must name a definite family; kAny is refused because PrefixText would print it as IPv6.
bool IsValidPrefix(const FilterPrefix& prefix) {
  if (prefix.family == FilterFamily::kIpv4) return prefix.length <= 32;
  if (prefix.family == FilterFamily::kIpv6) return prefix.length <= 128;
  return false;
}

uint32_t Refuse(std::string& reason, const char* why) {
  reason = why;
  return kErrorInvalidParameter;
}

}  // namespace

// The name goes into the nft commands without quotes, so it has to be a plain identifier that
// starts with a letter.
bool IsValidFilterRecordName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRecordNameLength) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

const char* FilterRuleChain(FilterTable table, FilterDirection direction) {
  const bool persistent = table == FilterTable::kPersistent;
  switch (direction) {
    case FilterDirection::kInbound:
      return persistent ? "inbound_rules" : "inbound";
    case FilterDirection::kOutbound:
      return persistent ? "outbound_rules" : "outbound";
    case FilterDirection::kForward:
      return persistent ? "forward_rules" : "forward";
  }
  return "";
}

uint32_t RenderFilterRule(const FilterRule& rule, std::string& text, std::string& reason) {
  const FilterMatch& m = rule.match;
  // A forwarded packet matches as an outbound one: its source is local, its output interface is
  // the one it leaves through.
  const bool outbound = rule.direction != FilterDirection::kInbound;
  const bool forward = rule.direction == FilterDirection::kForward;
  if (!IsValidName(rule.name)) return Refuse(reason, "rule name empty, too long or not allowed");
  // Compares two conditions, so both mismatches are caught: a process rule that does not mark and
  // a persistent rule that does.
  if ((rule.table == FilterTable::kProcess) != (rule.action == FilterAction::kPermitMark)) {
    return Refuse(reason, "the process table only marks, the persistent table never marks");
  }
  FilterFamily family = m.family;
  for (const auto* prefix : {&m.local_address, &m.remote_address}) {
    if (!prefix->has_value()) continue;
    if (!IsValidPrefix(**prefix)) return Refuse(reason, "address prefix not valid");
    if (family != FilterFamily::kAny && family != (*prefix)->family) {
      return Refuse(reason, "address family differs from the rule's family");
    }
    family = (*prefix)->family;
  }
  // No protocol at all is accepted with ports, because the rendering below then limits the rule to
  // TCP and UDP itself.
  const bool transport =
      !m.protocol || m.protocol == kFilterProtocolTcp || m.protocol == kFilterProtocolUdp;
  if ((m.local_port || m.remote_port) && !transport) {
    return Refuse(reason, "ports need protocol TCP or UDP");
  }
  const bool icmp4 = m.protocol == kFilterProtocolIcmp;
  const bool icmp6 = m.protocol == kFilterProtocolIcmpv6;
  if ((m.icmp_type || m.icmp_code) && !icmp4 && !icmp6) {
    return Refuse(reason, "ICMP type and code need protocol ICMP or ICMPv6");
  }
  if ((icmp4 && family == FilterFamily::kIpv6) || (icmp6 && family == FilterFamily::kIpv4)) {
    return Refuse(reason, "ICMP version differs from the rule's family");
  }
  // ICMP settles the family even when the rule named none and had no address.
  if (icmp4) family = FilterFamily::kIpv4;
  if (icmp6) family = FilterFamily::kIpv6;
  if (m.interface_name && !IsValidInterfaceName(*m.interface_name)) {
    return Refuse(reason, "interface name not valid");
  }
  if (m.socket_group) {
    if (rule.direction != FilterDirection::kOutbound) {
      return Refuse(reason, "socket group matches outbound only");
    }
    if (!IsValidGroupPath(m.socket_group->path) || m.socket_group->level == 0 ||
        m.socket_group->level > kMaxGroupLevel) {
      return Refuse(reason, "socket group path or level not valid");
    }
  }
  // With zero bits the test would read mark & 0 == 0 and match every packet.
  if (m.packet_mark_bits && *m.packet_mark_bits == 0) return Refuse(reason, "empty mark bits");

  // The name forms compare text, so a rule loads even while the interface does not exist; iif and
  // oif would need its index at load time.
  const char* interface_key = outbound ? "oifname" : "iifname";
  std::string out;
  // Stated outright so that a rule without addresses is still held to its family.
  if (family == FilterFamily::kIpv4) out += "meta nfproto ipv4 ";
  if (family == FilterFamily::kIpv6) out += "meta nfproto ipv6 ";
  if (m.protocol) out += "meta l4proto " + std::to_string(*m.protocol) + " ";
  // `th` reads the ports at a fixed place in the transport header, which is meaningful only once
  // the protocol is known to have them there. 6 is TCP and 17 is UDP.
  if (!m.protocol && (m.local_port || m.remote_port)) out += "meta l4proto { 6, 17 } ";
  const char* ip = family == FilterFamily::kIpv6 ? "ip6" : "ip";
  // Local is the source of an outbound packet and the destination of an inbound one; the remote
  // address and both ports swap the same way. An address has fixed the family by now, so `ip`
  // names the right header.
  if (m.local_address) {
    out +=
        std::string(ip) + (outbound ? " saddr " : " daddr ") + PrefixText(*m.local_address) + " ";
  }
  if (m.remote_address) {
    out +=
        std::string(ip) + (outbound ? " daddr " : " saddr ") + PrefixText(*m.remote_address) + " ";
  }
  if (m.local_port)
    out += std::string(outbound ? "th sport " : "th dport ") + std::to_string(*m.local_port) + " ";
  if (m.remote_port)
    out += std::string(outbound ? "th dport " : "th sport ") + std::to_string(*m.remote_port) + " ";
  const char* icmp = icmp6 ? "icmpv6" : "icmp";
  if (m.icmp_type) out += std::string(icmp) + " type " + std::to_string(*m.icmp_type) + " ";
  if (m.icmp_code) out += std::string(icmp) + " code " + std::to_string(*m.icmp_code) + " ";
  if (m.not_loopback) out += std::string(interface_key) + " != \"lo\" ";
  if (m.interface_name) out += std::string(interface_key) + " \"" + *m.interface_name + "\" ";
  if (m.socket_group) {
    // nft looks up the ancestor of the socket's cgroup at this depth and compares it with the
    // path, so sockets in groups below it match too.
    out += "socket cgroupv2 level " + std::to_string(m.socket_group->level) + " \"" +
           m.socket_group->path + "\" ";
  }
  if (m.packet_mark_bits) {
    // An arriving packet carries no mark: the mark that counts is the receiving socket's. So a
    // flow that connection tracking first saw arriving (a peer that spoke first) still reaches
    // the marked program, where a reply's connection mark would not let it in.
    const std::string bits = Hex32(*m.packet_mark_bits);
    // All the bits must be set, others are ignored: for bits 0x3 a mark of 0x7 passes and 0x1 does
    // not.
    out += std::string(outbound ? "meta" : "socket") + " mark & " + bits + " == " + bits + " ";
  }
  switch (rule.action) {
    case FilterAction::kPermit:
      // No inbound rule sees a forwarded flow's replies: the connection's mark lets them back.
      if (forward) out += "ct mark set ct mark | " + Hex32(kFilterPermitMark) + " ";
      out += "accept";
      break;
    case FilterAction::kBlock:
      out += "drop";
      break;
    // The reset needs the protocol to be exactly TCP. A rule with ports but no protocol also
    // covers UDP and takes the icmpx form, which nft turns into ICMP or ICMPv6 to suit the packet.
    case FilterAction::kReject:
      // A reset fails a TCP connect at once, where a silent drop leaves it retrying.
      out += m.protocol == kFilterProtocolTcp ? "reject with tcp reset"
                                              : "reject with icmpx admin-prohibited";
      break;
    // Gives no verdict, so the packet goes on to the rules after this one. The bits are ORed in,
    // which keeps whatever else the packet's and the connection's marks hold.
    case FilterAction::kPermitMark: {
      const std::string bits = Hex32(kFilterPermitMark);
      out += "meta mark set meta mark | " + bits + " ct mark set ct mark | " + bits;
      break;
    }
  }
  out += " comment \"" + rule.name + "\"";
  text = std::move(out);
  return kErrorSuccess;
}

// Commands queued before the failure stay in commands_, so error_ has to be looked at before they
// are used.
void FilterBatch::Poison(uint32_t error, std::string text) {
  error_ = error;
  error_text_ = std::move(text);
}

// The text starts with the chain, such as "outbound_rules", while the table travels in its own
// field.
void FilterBatch::AddRule(const FilterRule& rule) {
  if (error_ != kErrorSuccess) return;
  std::string text;
  std::string reason;
  if (const uint32_t error = RenderFilterRule(rule, text, reason); error != kErrorSuccess) {
    Poison(error, reason);
    return;
  }
  commands_.push_back({rule.table, Kind::kAddRule,
                       std::string(FilterRuleChain(rule.table, rule.direction)) + " " + text});
}

// The id is used as the nft rule handle and is not checked here.
void FilterBatch::DeleteRule(FilterTable table, uint64_t id) {
  if (error_ != kErrorSuccess) return;
  commands_.push_back({table, Kind::kDeleteRule, "handle " + std::to_string(id)});
}

void FilterBatch::DeleteAllRules(FilterTable table) {
  if (error_ != kErrorSuccess) return;
  commands_.push_back({table, Kind::kDeleteAll, ""});
}

void FilterBatch::EnablePersistentTable() {
  if (error_ != kErrorSuccess) return;
  commands_.push_back({FilterTable::kPersistent, Kind::kEnable, ""});
}

void FilterBatch::DeletePersistentTable() {
  if (error_ != kErrorSuccess) return;
  commands_.push_back({FilterTable::kPersistent, Kind::kDeleteTable, ""});
}

// A record is a map of 32-bit words: word 0 holds the byte count, words 1 to n the bytes, four to
// a word, big-endian, the last one padded with zeros.
void FilterBatch::WriteRecord(std::string_view name, std::span<const uint8_t> bytes) {
  if (error_ != kErrorSuccess) return;
  if (!IsValidFilterRecordName(name))
    return Poison(kErrorInvalidParameter, "record name not valid");
  if (bytes.size() > kMaxFilterRecordSize) return Poison(kErrorInvalidParameter, "record too long");
  const std::string map = "<table> " + std::string(name);
  // The byte count is needed because padding hides the true length. The five bytes 01 02 03 04 05
  // give word 0 = 5, word 1 = 0x01020304 and word 2 = 0x05000000. An empty record is word 0 alone,
  // holding 0.
  std::string elements = Hex32(0) + " : " + Hex32(static_cast<uint32_t>(bytes.size()));
  for (size_t at = 0; at < bytes.size(); at += 4) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
      word = (word << 8) | (at + i < bytes.size() ? bytes[at + i] : 0);
    }
    elements += ", " + Hex32(static_cast<uint32_t>(at / 4 + 1)) + " : " + Hex32(word);
  }
  // Added first so that the delete never meets a missing map; the pair replaces any old content.
  commands_.push_back({FilterTable::kPersistent, Kind::kRecord,
                       "add map " + map + " { type mark : mark; }\ndelete map " + map +
                           "\nadd map " + map + " { type mark : mark; }\nadd element " + map +
                           " { " + elements + " }\n"});
}

// Deleting a record that was never written is no error: the add creates the map if it is absent
// and leaves an existing one alone, so the delete has something to remove either way.
void FilterBatch::DeleteRecord(std::string_view name) {
  if (error_ != kErrorSuccess) return;
  if (!IsValidFilterRecordName(name))
    return Poison(kErrorInvalidParameter, "record name not valid");
  const std::string map = "<table> " + std::string(name);
  commands_.push_back({FilterTable::kPersistent, Kind::kRecord,
                       "add map " + map + " { type mark : mark; }\ndelete map " + map + "\n"});
}

void FilterBatch::DeleteBootTable() {
  if (error_ != kErrorSuccess) return;
  commands_.push_back({FilterTable::kPersistent, Kind::kDeleteBootTable, ""});
}

}  // namespace kivovpn::platform
