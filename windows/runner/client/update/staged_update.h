// The channel's one prepared update: its protected staging folder, the downloaded package held
// open, and what the package was checked against. Destroying it releases it, which deletes what
// was staged unless the folder was handed on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "windows/runner/client/update/update_job.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/update/update_staging.h"

namespace kivovpn::client {

inline constexpr std::string_view kPortablePackageName = "KivoVPN-Portable.zip";
inline constexpr std::string_view kPortableBundleFolderName = "portable";

enum class PackageKind { kInstaller, kPortable };

class StagedUpdate final : public PreparedUpdate {
 public:
  explicit StagedUpdate(PackageKind kind) : kind_(kind) {}
  // The release: closes the package; for a portable package removes the extracted tree, the
  // package and the applier copy (best effort); then releases the staging folder.
  ~StagedUpdate() override;
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  std::string_view token() const override { return token_; }
  PackageKind kind() const { return kind_; }
  update::UpdateStagingFolder& staging() { return staging_; }
  const update::UpdateStagingFolder& staging() const { return staging_; }
  integrity::OpenedFile& package() { return package_; }
  const integrity::OpenedFile& package() const { return package_; }
  const std::string& sha256() const { return sha256_; }
  const integrity::RuntimeVersion& version() const { return version_; }

  // The package's name in the staging folder.
  std::string_view PackageName() const;

  void Complete(std::string token, std::string sha256, const integrity::RuntimeVersion& version) {
    token_ = std::move(token);
    sha256_ = std::move(sha256);
    version_ = version;
  }

 private:
  PackageKind kind_;
  update::UpdateStagingFolder staging_;
  integrity::OpenedFile package_;
  std::string token_;
  std::string sha256_;  // as the prepare call gave it
  integrity::RuntimeVersion version_;
};

}  // namespace kivovpn::client
