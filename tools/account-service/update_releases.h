// The releases the local account service offers to the desktop application: one manifest per
// architecture and package kind on the stable channel, answered with an entity tag and the caching
// headers a test chooses, and the package files the manifests point at. HTTP-free.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/account-service/service_reply.h"

namespace kivovpn::account_service {

struct UpdateReleaseSeed {
  std::string arch;     // "x64" or "arm64"
  std::string package;  // "installer" or "portable"
  // {version, download_url, sha256, release_notes[, min_windows_build]} as served.
  Json manifest;
  std::string cache_control = "max-age=60";
  std::optional<std::string> age = std::nullopt;
  // The ETag as sent; none: a strong tag made from the manifest, so another manifest has another.
  std::optional<std::string> etag = std::nullopt;
};

class UpdateReleases {
 public:
  // Replaces the release of the seed's architecture and package kind.
  void Set(UpdateReleaseSeed seed);
  void Remove(const std::string& arch, const std::string& package);
  // Served at /updates/packages/<name>.
  void AddPackageFile(const std::string& name, std::string bytes);

  // GET /v1/updates/windows/latest with its raw query (arch, channel and package) and the
  // request's If-None-Match: 200 with the manifest, 304 without a body when a listed tag matches
  // (weakly, or "*"), 404 "update_not_available" without a release, 400 for another query.
  ServiceReply Manifest(std::string_view query, const std::optional<std::string>& if_none_match);
  // GET /updates/packages/<name>: the file, or 404.
  ServiceReply PackageFile(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, UpdateReleaseSeed> releases_;  // by "arch/package"
  std::map<std::string, std::string> files_;           // by name
};

}  // namespace kivovpn::account_service
