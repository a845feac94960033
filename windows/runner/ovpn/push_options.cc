/*
 * Turns a server's pushed reply into a filled PushOptions record in two steps. ParsePushReply
 * checks the bytes and cuts the message at its commas into option lines. ApplyPushOptions then
 * takes the lines one at a time, runs the filter rules, splits the line into words and hands them
 * to ApplyOption, which picks a handler by the first word. The handlers report an Outcome, and the
 * loop in ApplyPushOptions turns it into carrying on, recording the line as ignored, or stopping
 * with an error. Nothing is kept between calls; what has been gathered lives in the caller's
 * record.
 */
#include "windows/runner/ovpn/push_options.h"

#include <array>
#include <charconv>

namespace kivovpn::ovpn {
namespace {

constexpr std::string_view kPushReply = "PUSH_REPLY";
constexpr uint32_t kNoPeerId = 0xFFFFFF;

// The result is a view into the same characters, so it lasts only as long as the text passed in.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Accepts decimal digits only, with no sign or spaces, and leaves `value` untouched on failure.
bool ParseNumber(std::string_view text, uint32_t& value) {
  // Ten digits are enough for 4294967295, and at most ten always fit the 64-bit result below, so
  // from_chars cannot overflow and its error code need not be read.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t result = 0;
  std::from_chars(text.data(), text.data() + text.size(), result);
  // A ten-digit text can still be too large for 32 bits: 4294967296 is refused here rather than
  // cut down to 0.
  if (result > UINT32_MAX) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

bool ParseMetric(std::string_view text, std::optional<uint32_t>& metric) {
  uint32_t value = 0;
  if (!ParseNumber(text, value)) return false;
  metric = value;
  return true;
}

bool IsIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    uint32_t value = 0;
    if (part.size() > 3 || !ParseNumber(part, value) || value > 255) return false;
    ++parts;
    // The last part has no dot after it; leaving here also keeps `dot + 1` from being computed on
    // npos.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The form only; the network layer turns the text into an address and refuses what it cannot.
bool LooksLikeIpv6(std::string_view text) {
  // The shortest form is "::", and 45 characters is the longest textual IPv6 address, one with an
  // IPv4 tail. The colon is required so that plain hex words and IPv4 text do not pass.
  if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string_view::npos) {
    return false;
  }
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// Without a slash the prefix is 128, a single host; "fd00::1/64" gives address "fd00::1" and
// prefix 64. The outputs are written only once both halves have passed.
bool ParseIpv6WithPrefix(std::string_view text, std::string& address, uint8_t& prefix) {
  const size_t slash = text.find('/');
  uint32_t bits = 128;
  if (slash != std::string_view::npos && (!ParseNumber(text.substr(slash + 1), bits) || bits > 128)) {
    return false;
  }
  const std::string_view addr = text.substr(0, slash);
  if (!LooksLikeIpv6(addr)) return false;
  address = std::string(addr);
  prefix = static_cast<uint8_t>(bits);
  return true;
}

bool IsRouteKeyword(std::string_view text) {
  return text == "vpn_gateway" || text == "net_gateway" || text == "remote_host";
}

bool IsRouteAddress(std::string_view text) { return IsIpv4(text) || IsRouteKeyword(text); }

// A plain prefix test on the raw line, not on words: a rule with the text "route" also matches
// "route-ipv6" and "route-gateway" lines.
bool MatchesFilter(std::string_view line, const PullFilter& filter) {
  return line.starts_with(filter.match);
}

// The first two let the remaining lines be processed, and kIgnored also records the line; the last
// two end ApplyPushOptions with an error.
enum class Outcome { kApplied, kIgnored, kBadValue, kCompression };

// One unknown flag refuses the whole option. Flags before it may already be set in `redirect`, so
// the caller must pass a temporary and drop it on false. An empty list succeeds with no flag set.
bool ParseRedirectFlags(std::span<const std::string> flags, RedirectGateway& redirect) {
  struct Flag {
    std::string_view name;
    bool RedirectGateway::*field;
  };
  static constexpr std::array<Flag, 8> kFlags = {{
      {"def1", &RedirectGateway::def1},
      {"local", &RedirectGateway::local},
      {"autolocal", &RedirectGateway::autolocal},
      {"bypass-dhcp", &RedirectGateway::bypass_dhcp},
      {"bypass-dns", &RedirectGateway::bypass_dns},
      {"block-local", &RedirectGateway::block_local},
      {"ipv6", &RedirectGateway::ipv6},
      {"!ipv4", &RedirectGateway::no_ipv4},
  }};
  for (const std::string& flag : flags) {
    bool known = false;
    for (const Flag& candidate : kFlags) {
      if (flag == candidate.name) {
        redirect.*candidate.field = true;
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

Outcome ApplyDhcpOption(std::span<const std::string> args, PushOptions& options) {
  if (args.empty()) return Outcome::kIgnored;
  const std::string& kind = args[0];
  if (kind == "DNS" || kind == "DNS6") {
    if (args.size() != 2) return Outcome::kIgnored;
    // The form of the address chooses the list, not the DNS or DNS6 keyword: "DNS fd00::53" lands
    // in dns6_servers.
    if (IsIpv4(args[1])) {
      options.dns_servers.push_back(args[1]);
    } else if (LooksLikeIpv6(args[1])) {
      options.dns6_servers.push_back(args[1]);
    } else {
      return Outcome::kIgnored;
    }
    return Outcome::kApplied;
  }
  if (kind == "DOMAIN" || kind == "ADAPTER_DOMAIN_SUFFIX" || kind == "DOMAIN-SEARCH") {
    if (args.size() != 2 || args[1].empty()) return Outcome::kIgnored;
    (kind == "DOMAIN-SEARCH" ? options.search_domains : options.domains).push_back(args[1]);
    return Outcome::kApplied;
  }
  // Kinds without a field of their own are kept unchecked, with whatever values followed them,
  // possibly none.
  options.other_dhcp_options.push_back({kind, {args.begin() + 1, args.end()}});
  return Outcome::kApplied;
}

Outcome ApplyRoute(std::span<const std::string> args, PushOptions& options) {
  if (args.empty() || args.size() > 4 || !IsRouteAddress(args[0])) return Outcome::kIgnored;
  PushedRoute route;
  route.network = args[0];
  // The word "default" holds a position so that a later argument can be given; the field then
  // keeps its initial value, here the host mask 255.255.255.255.
  if (args.size() > 1 && args[1] != "default") {
    if (!IsIpv4(args[1])) return Outcome::kIgnored;
    route.netmask = args[1];
  }
  if (args.size() > 2 && args[2] != "default") {
    if (!IsRouteAddress(args[2])) return Outcome::kIgnored;
    route.gateway = args[2];
  }
  if (args.size() > 3 && !ParseMetric(args[3], route.metric)) return Outcome::kIgnored;
  options.routes.push_back(std::move(route));
  return Outcome::kApplied;
}

Outcome ApplyRouteIpv6(std::span<const std::string> args, PushOptions& options) {
  if (args.empty() || args.size() > 3) return Outcome::kIgnored;
  PushedRouteIpv6 route;
  if (!ParseIpv6WithPrefix(args[0], route.network, route.prefix)) return Outcome::kIgnored;
  if (args.size() > 1) {
    if (!LooksLikeIpv6(args[1])) return Outcome::kIgnored;
    route.gateway = args[1];
  }
  if (args.size() > 2 && !ParseMetric(args[2], route.metric)) return Outcome::kIgnored;
  options.routes_ipv6.push_back(std::move(route));
  return Outcome::kApplied;
}

// A pushed number; `required` ones end the session when malformed, the rest are skipped.
Outcome ApplyNumber(std::span<const std::string> args, std::optional<uint32_t>& field,
                    bool required) {
  uint32_t value = 0;
  if (args.size() != 1 || !ParseNumber(args[0], value)) {
    return required ? Outcome::kBadValue : Outcome::kIgnored;
  }
  field = value;
  return Outcome::kApplied;
}

// Needs at least one word, since words[0] is read unchecked; ApplyPushOptions filters out empty
// lists first. Names are compared exactly, including case.
Outcome ApplyOption(std::span<const std::string> words, PushOptions& options) {
  const std::string& name = words[0];
  const std::span<const std::string> args = words.subspan(1);
  // Decided before the arguments are looked at, so these options end the session in any form, even
  // without a value.
  if (name == "comp-lzo" || name == "compress") return Outcome::kCompression;
  if (name == "ifconfig") {
    // The address setup cannot be skipped like a malformed route, so a bad value is an error
    // instead of an ignored line.
    if (args.size() != 2 || !IsIpv4(args[0]) || !IsIpv4(args[1])) return Outcome::kBadValue;
    options.ifconfig = PushedIfconfig{args[0], args[1]};
    return Outcome::kApplied;
  }
  if (name == "ifconfig-ipv6") {
    PushedIfconfigIpv6 ifconfig;
    if (args.empty() || args.size() > 2 ||
        !ParseIpv6WithPrefix(args[0], ifconfig.address, ifconfig.prefix)) {
      return Outcome::kBadValue;
    }
    if (args.size() == 2) {
      if (!LooksLikeIpv6(args[1])) return Outcome::kBadValue;
      ifconfig.remote = args[1];
    }
    options.ifconfig_ipv6 = std::move(ifconfig);
    return Outcome::kApplied;
  }
  if (name == "topology") {
    if (args.size() != 1) return Outcome::kIgnored;
    if (args[0] == "net30") {
      options.topology = Topology::kNet30;
    } else if (args[0] == "p2p") {
      options.topology = Topology::kP2p;
    } else if (args[0] == "subnet") {
      options.topology = Topology::kSubnet;
    } else {
      return Outcome::kIgnored;
    }
    return Outcome::kApplied;
  }
  if (name == "route") return ApplyRoute(args, options);
  if (name == "route-ipv6") return ApplyRouteIpv6(args, options);
  if (name == "route-gateway") {
    if (args.size() != 1 || (args[0] != "dhcp" && !IsIpv4(args[0]))) return Outcome::kIgnored;
    options.route_gateway = args[0];
    return Outcome::kApplied;
  }
  if (name == "route-metric") return ApplyNumber(args, options.route_metric, false);
  if (name == "redirect-gateway" || name == "redirect-private") {
    // Starts from cleared flags, so a repeated option replaces the earlier set instead of adding
    // to it.
    RedirectGateway redirect;
    if (!ParseRedirectFlags(args, redirect)) return Outcome::kIgnored;
    (name == "redirect-gateway" ? options.redirect_gateway : options.redirect_private) = redirect;
    return Outcome::kApplied;
  }
  if (name == "dhcp-option") return ApplyDhcpOption(args, options);
  if (name == "block-ipv6" || name == "block-outside-dns" || name == "register-dns") {
    if (!args.empty()) return Outcome::kIgnored;
    (name == "block-ipv6"          ? options.block_ipv6
     : name == "block-outside-dns" ? options.block_outside_dns
                                   : options.register_dns) = true;
    return Outcome::kApplied;
  }
  if (name == "ping") return ApplyNumber(args, options.ping, false);
  if (name == "ping-restart") return ApplyNumber(args, options.ping_restart, false);
  if (name == "ping-exit") return ApplyNumber(args, options.ping_exit, false);
  // Only the first argument is used and later ones are dropped. The min keeps first() within range
  // when there are no arguments, and ApplyNumber then reports the empty list as ignored.
  if (name == "inactive") return ApplyNumber(args.first(std::min<size_t>(args.size(), 1)),
                                             options.inactive, false);
  if (name == "explicit-exit-notify") {
    // The bare option is valid and stands for 1.
    if (args.empty()) {
      options.explicit_exit_notify = 1;
      return Outcome::kApplied;
    }
    return ApplyNumber(args, options.explicit_exit_notify, false);
  }
  if (name == "peer-id") {
    const Outcome outcome = ApplyNumber(args, options.peer_id, true);
    // ApplyNumber has already stored the number, so it is checked in place; testing the outcome
    // first guarantees that the optional holds a value. 16777214 is kept, 16777215 is cleared
    // below, and 16777216 is an error.
    if (outcome == Outcome::kApplied && *options.peer_id > kNoPeerId) return Outcome::kBadValue;
    // The all-ones id means the server gave none.
    if (outcome == Outcome::kApplied && *options.peer_id == kNoPeerId) options.peer_id.reset();
    return outcome;
  }
  if (name == "tun-mtu") return ApplyNumber(args, options.tun_mtu, true);
  if (name == "cipher") {
    if (args.size() != 1 || args[0].empty()) return Outcome::kBadValue;
    options.cipher = args[0];
    return Outcome::kApplied;
  }
  if (name == "key-derivation") {
    if (args.size() != 1 || args[0] != "tls-ekm") return Outcome::kIgnored;
    options.key_derivation_tls_ekm = true;
    return Outcome::kApplied;
  }
  if (name == "protocol-flags") {
    // Flags add up over several lines because nothing clears them, and unlisted words are passed
    // over without making the line ignored.
    for (const std::string& flag : args) {
      if (flag == "cc-exit") options.protocol_flags.cc_exit = true;
      if (flag == "tls-ekm") options.protocol_flags.tls_ekm = true;
      if (flag == "dyn-tls-crypt") options.protocol_flags.dyn_tls_crypt = true;
    }
    return Outcome::kApplied;
  }
  return Outcome::kIgnored;
}

}  // namespace

std::optional<PushReplyPart> ParsePushReply(std::span<const uint8_t> message) {
  for (uint8_t byte : message) {
    // Tabs and line breaks are refused too, so what reaches the option lines is printable text
    // only.
    if (byte < 0x20 || byte > 0x7E) return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (!text.starts_with(kPushReply)) return std::nullopt;
  text.remove_prefix(kPushReply.size());
  // The keyword must end here; otherwise a longer word such as "PUSH_REPLYX" would pass. The bare
  // keyword is valid and gives no options.
  if (!text.empty() && text.front() != ',') return std::nullopt;
  PushReplyPart part;
  // At the top of each round the text begins with a comma. "PUSH_REPLY,ping 10,push-continuation
  // 2" gives the single option "ping 10" and sets more_follows.
  while (!text.empty()) {
    text.remove_prefix(1);  // the comma
    const size_t comma = text.find(',');
    const std::string_view option = Trim(text.substr(0, comma));
    // Keeps the comma at the front for the next round. Commas are cut before quotes are
    // considered, so a quoted comma still ends an option.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma);
    if (option.empty()) continue;
    if (option.starts_with("push-continuation ")) {
      // The marker is read here and never becomes an option line. 18 is the length of the prefix
      // with its space, and a value other than "2" means that no more follows.
      part.more_follows = Trim(option.substr(18)) == "2";
      continue;
    }
    part.options.emplace_back(option);
  }
  return part;
}

// A small state machine: `quote` holds the open quote character or 0, and `in_word` tells a
// started word from none. That separate flag is what lets "" produce an empty word, which handlers
// such as cipher then refuse.
std::optional<std::vector<std::string>> SplitOptionWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the backslash, so a backslash inside single quotes is an ordinary character.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
      in_word = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word
      // starts.
      word.clear();
      in_word = false;
      continue;
    }
    word.push_back(c);
    in_word = true;
  }
  if (quote != 0) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Stops at the first fatal line and returns it. Lines before it stay applied, so on an error
// `options` is only partly filled.
PushOptionsResult ApplyPushOptions(std::span<const std::string> lines,
                                   std::span<const PullFilter> filters, PushOptions& options) {
  for (const std::string& line : lines) {
    const PullFilter* rule = nullptr;
    for (const PullFilter& filter : filters) {
      if (MatchesFilter(line, filter)) {
        rule = &filter;
        // Order matters: accept "route 10." followed by ignore "route" keeps the 10.x routes and
        // drops the others.
        break;
      }
    }
    if (rule != nullptr && rule->action == PullFilterAction::kReject) {
      return {PushOptionsError::kRejectedByFilter, line};
    }
    // Filtering comes before ApplyOption, so an ignore rule can drop a compression line that would
    // otherwise end the session. An accept rule acts the same as no rule.
    if (rule != nullptr && rule->action == PullFilterAction::kIgnore) {
      options.ignored.push_back(line);
      continue;
    }
    const std::optional<std::vector<std::string>> words = SplitOptionWords(line);
    // Covers an unterminated quote and a line with nothing but blanks; past this point there is a
    // first word for ApplyOption.
    if (!words || words->empty()) {
      options.ignored.push_back(line);
      continue;
    }
    switch (ApplyOption(*words, options)) {
      case Outcome::kApplied:
        break;
      case Outcome::kIgnored:
        options.ignored.push_back(line);
        break;
      case Outcome::kBadValue:
        return {PushOptionsError::kBadValue, line};
      case Outcome::kCompression:
        return {PushOptionsError::kCompressionPushed, line};
    }
  }
  return {};
}

}  // namespace kivovpn::ovpn
