/*
 * Decides which user ids count as login accounts from the UID_MIN and UID_MAX lines of the login
 * definitions. Read loads the file within a size limit and hands it to Parse, which stores the
 * range that Admits later tests. A file that cannot be opened or is too large gives default
 * accounts, not an error.
 */
#include "windows/runner/platform/ipc/login_accounts.h"

#include <charconv>
#include <fstream>
#include <string_view>
#include <vector>

namespace kivovpn::platform {
namespace {

// A login.defs is a few kilobytes; a larger file is not read at all.
constexpr size_t kMaxLoginDefsSize = 256 * 1024;
// (uid_t)-1 is "no change" to the id calls, never an account.
constexpr uint32_t kInvalidUid = UINT32_MAX;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text must be a number that fits 32 bits: 1000x, -1 and 4294967296 all give nothing.
std::optional<uint32_t> DecimalValue(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

LoginAccounts LoginAccounts::Parse(std::span<const uint8_t> login_defs) {
  LoginAccounts accounts;
  std::string_view text(reinterpret_cast<const char*>(login_defs.data()), login_defs.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t name_end = 0;
    while (name_end < line.size() && !IsBlank(line[name_end])) ++name_end;
    const std::string_view name = line.substr(0, name_end);
    const std::optional<uint32_t> value = DecimalValue(TrimBlanks(line.substr(name_end)));
    // An unreadable UID_MIN falls back to the default, an unreadable UID_MAX removes the upper
    // bound, and a later line replaces an earlier one.
    if (name == "UID_MIN") {
      accounts.uid_min_ = value.value_or(kDefaultLoginUidMin);
    } else if (name == "UID_MAX") {
      accounts.uid_max_ = value;
    }
  }
  return accounts;
}

LoginAccounts LoginAccounts::Read(const SystemPaths& paths) {
  std::ifstream file(paths.LoginDefinitions(), std::ios::binary);
  if (!file) return LoginAccounts();
  // The spare byte tells a file of exactly the limit from a longer one, which is refused rather
  // than parsed cut short.
  std::vector<uint8_t> bytes(kMaxLoginDefsSize + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto size = static_cast<size_t>(file.gcount());
  // Reaching the end early sets the stream's fail bit but not its bad bit, so an ordinary short
  // file passes here.
  if (file.bad() || size > kMaxLoginDefsSize) return LoginAccounts();
  return Parse(std::span<const uint8_t>(bytes.data(), size));
}

bool LoginAccounts::Admits(uint32_t uid) const {
  if (uid == 0) return true;
  // Tested before the range, because without a UID_MAX the range has no upper end to keep these
  // out.
  if (uid == kNobodyUid || uid == kInvalidUid) return false;
  return uid >= uid_min_ && (!uid_max_ || uid <= *uid_max_);
}

}  // namespace kivovpn::platform
