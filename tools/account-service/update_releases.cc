/*
 * Keeps update manifests and package files in memory and turns lookups into replies with a status,
 * a body and caching headers. A manifest request passes through a strict query check, then the
 * lookup by architecture and package kind, and last the comparison of entity tags, which may
 * reduce the reply to a 304. One mutex guards both maps, so tests can change releases while
 * requests are being answered.
 */
#include "tools/account-service/update_releases.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace kivovpn::account_service {
namespace {

ServiceReply Refusal(int status, const char* code) {
  return {status, Json{{"error", code}}, false};
}

// The tag is the first 12 bytes of the SHA-256 in hex between quotes, 26 characters in all. Equal
// text gives an equal tag, so an unchanged manifest keeps matching.
std::string StrongTagOf(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string tag = "\"";
  // Two hex digits and the terminating null that snprintf writes.
  char hex[3];
  for (size_t i = 0; i < 12; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
    tag += hex;
  }
  return tag + "\"";
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view WithoutWeakMark(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// If-None-Match compares weakly: a leading W/ on either side does not count.
bool AnyTagMatches(std::string_view listed, std::string_view etag) {
  // Takes one tag per turn. For the list W/"a", "b" and the etag "b", the first turn compares "a"
  // and fails; the second trims the space and matches. Without a comma, substr(0, npos) takes the
  // whole rest.
  while (true) {
    const size_t comma = listed.find(',');
    const std::string_view tag = Trimmed(listed.substr(0, comma));
    if (tag == "*" || WithoutWeakMark(tag) == WithoutWeakMark(etag)) return true;
    if (comma == std::string_view::npos) return false;
    listed.remove_prefix(comma + 1);
  }
}

// Exactly arch, channel and package, each once.
std::optional<std::map<std::string, std::string>> QueryOf(std::string_view query) {
  std::map<std::string, std::string> parameters;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string name(pair.substr(0, equals));
    // emplace reports false for a name already present, so a repeated parameter is refused and not
    // overwritten.
    if (!parameters.emplace(name, std::string(pair.substr(equals + 1))).second) return std::nullopt;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Three distinct names that include these three leave no room for another. Values are taken as
  // they stand, without percent-decoding.
  if (parameters.size() != 3 || !parameters.contains("arch") || !parameters.contains("channel") ||
      !parameters.contains("package")) {
    return std::nullopt;
  }
  return parameters;
}

}  // namespace

void UpdateReleases::Set(UpdateReleaseSeed seed) {
  const std::lock_guard lock(mutex_);
  // The key is built before the seed is moved, since it needs the seed's strings.
  const std::string key = seed.arch + "/" + seed.package;
  releases_.insert_or_assign(key, std::move(seed));
}

void UpdateReleases::Remove(const std::string& arch, const std::string& package) {
  const std::lock_guard lock(mutex_);
  releases_.erase(arch + "/" + package);
}

void UpdateReleases::AddPackageFile(const std::string& name, std::string bytes) {
  const std::lock_guard lock(mutex_);
  files_.insert_or_assign(name, std::move(bytes));
}

ServiceReply UpdateReleases::Manifest(std::string_view query,
                                      const std::optional<std::string>& if_none_match) {
  const auto parameters = QueryOf(query);
  if (!parameters) return Refusal(400, "invalid_request");
  const std::string& arch = parameters->at("arch");
  const std::string& channel = parameters->at("channel");
  const std::string& package = parameters->at("package");
  // Values outside these sets are a bad request, whereas "beta" is a valid channel that simply has
  // no release and gets the 404 below.
  if ((arch != "x64" && arch != "arm64") || (channel != "stable" && channel != "beta") ||
      (package != "installer" && package != "portable")) {
    return Refusal(400, "invalid_request");
  }
  const std::lock_guard lock(mutex_);
  const auto release = releases_.find(arch + "/" + package);
  // Only the stable channel has releases here.
  if (release == releases_.end() || channel != "stable") {
    return Refusal(404, "update_not_available");
  }
  // This refers into the map, so the lock must be held until the reply has been filled.
  const UpdateReleaseSeed& seed = release->second;
  const std::string etag = seed.etag.value_or(StrongTagOf(seed.manifest.dump()));
  ServiceReply reply{200, seed.manifest, false};
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Cache-Control", seed.cache_control);
  if (seed.age) reply.headers.emplace_back("Age", *seed.age);
  // The headers are already in place, so a 304 carries the same ETag, Cache-Control and Age as the
  // 200 would.
  if (if_none_match && AnyTagMatches(*if_none_match, etag)) {
    reply.status = 304;
    reply.body.reset();
  }
  return reply;
}

ServiceReply UpdateReleases::PackageFile(const std::string& name) {
  const std::lock_guard lock(mutex_);
  // The name is only a map key and is never opened as a path, so it must equal the one given to
  // AddPackageFile.
  const auto file = files_.find(name);
  if (file == files_.end()) return Refusal(404, "not_found");
  ServiceReply reply{200, std::nullopt, false};
  reply.file = file->second;
  return reply;
}

}  // namespace kivovpn::account_service
