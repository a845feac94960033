/*
 * Reads a profile text in one pass and fills a Profile, or gives up at the first thing it cannot
 * accept. ParseProfile checks the size and the bytes, then ProfileReader::Read walks the lines,
 * handing inline blocks to Block and split option lines to Directive. Both write straight into the
 * profile, so after a failure ParseProfile discards the half-filled one. The reader's line counter
 * is shared by all three so that errors can name a place in the text.
 */
#include "windows/runner/ovpn/client/profile.h"

#include <charconv>
#include <set>
#include <string_view>

namespace kivovpn::ovpn {
namespace {

// Blocks this engine reads; any other inline block is refused by name.
constexpr std::string_view kBlocks[] = {"ca", "cert", "key", "tls-crypt-v2"};

// Directives that change nothing for this engine's UDP tun client.
const std::set<std::string_view> kIgnored = {
    "client",        "nobind",     "auth-nocache",   "persist-key", "persist-tun",
    "resolv-retry",  "verb",       "mute",           "pull",        "tls-client",
    "reneg-sec",     "setenv",     "push-peer-info", "mute-replay-warnings",
    "explicit-exit-notify", "remote-random", "float", "connect-retry", "connect-retry-max",
    "server-poll-timeout", "ping", "ping-restart", "keepalive",
    "tun-mtu",       "mssfix",     "route-delay",    "sndbuf",      "rcvbuf",
};

std::string LineError(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// The whole text must be a number from 1 to 65535: "1194x" fails because parsing stops before the
// x, "70000" by range, and empty text through ec. On failure `port` keeps its value.
bool ParsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// A key negotiation needs seconds; a day is far past any a server would wait for.
constexpr uint32_t kMaxHandWindowSeconds = 86400;

// `max` itself is allowed, so 86400 passes for a maximum of 86400 and 86401 does not. A number too
// large for 32 bits is caught through ec, not wrapped.
bool ParseSeconds(std::string_view text, uint32_t max, uint32_t& seconds) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max) {
    return false;
  }
  seconds = value;
  return true;
}

// One unknown flag refuses the whole list. An empty list is valid and gives a redirect with no
// flag set, which is different from nullopt.
std::optional<RedirectGateway> ParseRedirect(std::span<const std::string> flags) {
  RedirectGateway redirect;
  for (const std::string& flag : flags) {
    if (flag == "def1") redirect.def1 = true;
    else if (flag == "local") redirect.local = true;
    else if (flag == "autolocal") redirect.autolocal = true;
    else if (flag == "bypass-dhcp") redirect.bypass_dhcp = true;
    else if (flag == "bypass-dns") redirect.bypass_dns = true;
    else if (flag == "block-local") redirect.block_local = true;
    else if (flag == "ipv6") redirect.ipv6 = true;
    else if (flag == "!ipv4") redirect.no_ipv4 = true;
    else return std::nullopt;
  }
  return redirect;
}

// Empty parts are kept: "A::B" gives "A", "" and "B". The loop runs while start equals the size as
// well, so "A:" ends with an empty part and an empty text gives one.
std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const size_t end = colon == std::string_view::npos ? text.size() : colon;
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Good for one text only, since the line counter starts at zero and is never reset.
class ProfileReader {
 public:
  bool Read(std::string_view text, Profile& profile, std::string& error);

 private:
  bool Directive(const std::vector<std::string>& words, Profile& profile, std::string& error);
  bool Block(std::string_view name, std::string_view body, Profile& profile, std::string& error);
  size_t line_ = 0;
};

bool ProfileReader::Read(std::string_view text, Profile& profile, std::string& error) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // After a last line without a newline this is one past the size, which ends the loop.
    at = end + 1;
    ++line_;
    // Removes the carriage return of Windows line endings, which would otherwise stick to the last
    // word or hide the '>' of a tag.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '<') {
      // Refuses "<>", a stray closing tag such as "</ca>", and a tag followed by anything, even a
      // blank. The size is tested before line[1] is read.
      if (line.back() != '>' || line.size() < 3 || line[1] == '/') {
        error = LineError(line_, "malformed block tag");
        return false;
      }
      const std::string_view name = line.substr(1, line.size() - 2);
      const std::string closing = "</" + std::string(name) + ">";
      // If the opening tag ends the text without a newline, this is one past the size. The search
      // below then never runs and the block is reported as not closed, before substr could throw
      // on that position.
      const size_t body_start = at;
      size_t close = std::string_view::npos;
      // The closing tag must start a line of its own.
      for (size_t search = body_start; search <= text.size();) {
        const size_t found = text.find(closing, search);
        if (found == std::string_view::npos) break;
        // A match at body_start is an empty block. Elsewhere the preceding character must be a
        // newline, so an indented closing tag does not count.
        if (found == body_start || text[found - 1] == '\n') {
          close = found;
          break;
        }
        search = found + 1;
      }
      if (close == std::string_view::npos) {
        // The counter has not moved past the body yet, so the error names the line of the opening
        // tag.
        error = LineError(line_, "block <" + std::string(name) + "> is not closed");
        return false;
      }
      const std::string_view body = text.substr(body_start, close - body_start);
      for (char c : body) line_ += c == '\n' ? 1 : 0;
      if (!Block(name, body, profile, error)) return false;
      at = close + closing.size();
      const size_t after = text.find('\n', at);
      const std::string_view rest =
          text.substr(at, (after == std::string_view::npos ? text.size() : after) - at);
      if (rest.find_first_not_of(" \t\r") != std::string_view::npos) {
        error = LineError(line_, "text after the closing tag");
        return false;
      }
      at = after == std::string_view::npos ? text.size() : after + 1;
      ++line_;
      continue;
    }
    const std::optional<std::vector<std::string>> words = SplitOptionWords(line);
    if (!words) {
      error = LineError(line_, "unterminated quote");
      return false;
    }
    // Directive reads words[0] without checking, so an empty list must not reach it.
    if (words->empty()) continue;
    if (!Directive(*words, profile, error)) return false;
  }
  return true;
}

// The body is stored as it stands, line breaks included, and its content is not checked here. A
// repeated block replaces the earlier one.
bool ProfileReader::Block(std::string_view name, std::string_view body, Profile& profile,
                          std::string& error) {
  bool known = false;
  for (std::string_view block : kBlocks) known = known || block == name;
  if (!known) {
    error = LineError(line_, "inline block <" + std::string(name) + "> is not supported");
    return false;
  }
  if (name == "ca") profile.ca_pem.assign(body);
  if (name == "cert") profile.cert_pem.assign(body);
  if (name == "key") profile.key_pem.assign(body.begin(), body.end());
  if (name == "tls-crypt-v2") profile.tls_crypt_v2_key_pem.assign(body.begin(), body.end());
  return true;
}

// Expects at least one word, the option's name. `bad` sets the error and returns false, so `return
// bad(...)` is a complete refusal.
bool ProfileReader::Directive(const std::vector<std::string>& words, Profile& profile,
                              std::string& error) {
  const std::string& name = words[0];
  const size_t args = words.size() - 1;
  auto bad = [&](std::string_view why) {
    error = LineError(line_, name + ": " + std::string(why));
    return false;
  };
  // Tested first, so these names pass with whatever arguments they carry.
  if (kIgnored.contains(name)) return true;
  if (name == "dev") {
    // A prefix test: "tun" and "tun0" pass, "tap" does not.
    if (args != 1 || words[1].rfind("tun", 0) != 0) return bad("only dev tun is supported");
    return true;
  }
  if (name == "dev-type") return args == 1 && words[1] == "tun" ? true : bad("only tun is supported");
  if (name == "proto") {
    if (args != 1 || (words[1] != "udp" && words[1] != "udp4" && words[1] != "udp6")) {
      return bad("only UDP is supported");
    }
    profile.proto = words[1];
    return true;
  }
  if (name == "remote") {
    if (args < 1 || args > 3) return bad("expects a host, a port and a protocol");
    // A host that is already set marks a second remote line.
    if (!profile.remote_host.empty()) return bad("only one remote is supported");
    profile.remote_host = words[1];
    // The port is optional; without it remote_port keeps its value. Port and protocol can also
    // come from their own lines, and the later line wins.
    if (args >= 2 && !ParsePort(words[2], profile.remote_port)) return bad("invalid port");
    if (args == 3) {
      if (words[3] != "udp" && words[3] != "udp4" && words[3] != "udp6") {
        return bad("only UDP is supported");
      }
      profile.proto = words[3];
    }
    return true;
  }
  // ParsePort runs only once args is known to be 1, so words[1] exists.
  if (name == "port") return args == 1 && ParsePort(words[1], profile.remote_port) ? true : bad("invalid port");
  if (name == "hand-window") {
    uint32_t seconds = 0;
    if (args != 1 || !ParseSeconds(words[1], kMaxHandWindowSeconds, seconds)) {
      return bad("expects a number of seconds from 1 to " + std::to_string(kMaxHandWindowSeconds));
    }
    profile.hand_window_seconds = seconds;
    return true;
  }
  if (name == "remote-cert-tls") {
    if (args != 1 || words[1] != "server") return bad("only server is supported");
    profile.remote_cert_tls_server = true;
    return true;
  }
  if (name == "verify-x509-name") {
    if (args < 1 || args > 2) return bad("expects a name and a type");
    // Leaving out the type means "subject", which neither branch below accepts, so a name alone is
    // refused.
    const std::string type = args == 2 ? words[2] : "subject";
    if (type == "name") profile.verify_x509_type = X509NameType::kName;
    else if (type == "name-prefix") profile.verify_x509_type = X509NameType::kNamePrefix;
    else return bad("only the types name and name-prefix are supported");
    profile.verify_x509_name = words[1];
    return true;
  }
  if (name == "tls-version-min") {
    // Words after the version are accepted and not read.
    if (args < 1) return bad("expects a version");
    if (words[1] == "1.2") profile.tls_version_min = TlsVersionMin::kTls12;
    else if (words[1] == "1.3") profile.tls_version_min = TlsVersionMin::kTls13;
    else return bad("only 1.2 and 1.3 are supported");
    return true;
  }
  // Both names fill the same field, so a later line replaces the whole list.
  if (name == "data-ciphers" || name == "ncp-ciphers") {
    if (args != 1) return bad("expects one list");
    profile.data_ciphers = SplitColons(words[1]);
    return true;
  }
  // The value is checked but not stored.
  if (name == "allow-compression") {
    if (args != 1 || (words[1] != "no" && words[1] != "asym" && words[1] != "yes")) {
      return bad("expects no, asym or yes");
    }
    return true;
  }
  if (name == "comp-lzo" || name == "compress") return bad("compression is not supported");
  if (name == "auth-user-pass") {
    profile.auth_user_pass = true;
    return true;
  }
  if (name == "management-external-key" || name == "management-external-cert") {
    profile.external_key = true;
    return true;
  }
  if (name == "redirect-gateway") {
    const std::optional<RedirectGateway> redirect =
        ParseRedirect(std::span(words).subspan(1));
    if (!redirect) return bad("unknown flag");
    profile.redirect_gateway = redirect;
    return true;
  }
  if (name == "block-outside-dns") {
    profile.block_outside_dns = true;
    return true;
  }
  if (name == "block-ipv6") {
    profile.block_ipv6 = true;
    return true;
  }
  if (name == "dhcp-option") {
    if (args < 1) return bad("expects a kind");
    // DNS lines add up in file order; other kinds are accepted without effect.
    if (words[1] == "DNS") {
      if (args != 2) return bad("DNS expects one address");
      profile.dns_servers.push_back(words[2]);
    }
    return true;
  }
  if (name == "pull-filter") {
    if (args != 2) return bad("expects an action and a text");
    PullFilter filter;
    if (words[1] == "accept") filter.action = PullFilterAction::kAccept;
    else if (words[1] == "ignore") filter.action = PullFilterAction::kIgnore;
    else if (words[1] == "reject") filter.action = PullFilterAction::kReject;
    else return bad("unknown action");
    filter.match = words[2];
    profile.pull_filters.push_back(std::move(filter));
    return true;
  }
  if (name == "tls-auth" || name == "tls-crypt" || name == "secret") {
    return bad("only tls-crypt-v2 is supported");
  }
  // Accepted without being stored; the cipher list comes from data-ciphers or ncp-ciphers alone.
  if (name == "cipher" || name == "auth" || name == "key-direction") return true;
  // An unlisted or misspelt option fails the whole profile instead of being silently dropped.
  return bad("option is not supported");
}

}  // namespace

// The size is checked before the bytes are scanned, and a text of exactly kMaxProfileSize bytes is
// allowed. `error` is set on each path that returns nullopt.
std::optional<Profile> ParseProfile(std::span<const uint8_t> text, std::string& error) {
  if (text.size() > kMaxProfileSize) {
    error = "profile is larger than " + std::to_string(kMaxProfileSize) + " bytes";
    return std::nullopt;
  }
  for (uint8_t byte : text) {
    if (byte == 0) {
      error = "profile contains a NUL byte";
      return std::nullopt;
    }
  }
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  Profile profile;
  ProfileReader reader;
  if (!reader.Read(view, profile, error)) return std::nullopt;
  return profile;
}

}  // namespace kivovpn::ovpn
