// Test support: a staged portable runtime in a private machine root, made of the real built
// kivovpn-service, small stand-ins for the other listed files and a launcher program that carries
// the manifest, all signed by a certification authority made for the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::runtime::test_fixture {

inline constexpr uint32_t kOtherUserId = 1000;

// Files as root writes them for a runtime: 0644, folders 0755 (made as needed).
void WriteTestFile(const std::filesystem::path& path, std::span<const uint8_t> content);
void WriteTestFile(const std::filesystem::path& path, std::string_view content);
void MakeTestFolder(const std::filesystem::path& path);
// Gives an existing file or folder this owner (group root) and mode, without an ACL.
void SetOwnerAndMode(const std::filesystem::path& path, uint32_t uid, uint32_t mode);

// The bytes of the ELF image with one more section holding `content`, the way the build adds a
// resource to a program.
std::vector<uint8_t> WithAddedSection(std::span<const uint8_t> image, std::string_view name,
                                      std::span<const uint8_t> content);

// The bytes of the program with its version block changed to `version`.
std::vector<uint8_t> WithVersion(std::span<const uint8_t> image,
                                 const integrity::RuntimeVersion& version);

// The whole file's bytes; throws when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// The version in the program's version block; throws when it has none.
integrity::RuntimeVersion VersionOf(std::span<const uint8_t> program);

// Writes the content to `staging`, signs it there and gives the signed bytes.
std::vector<uint8_t> SignedCopy(const std::filesystem::path& staging,
                                std::span<const uint8_t> content,
                                const integrity::test_signing::TestSigner& signer);

// The runtime's files by manifest path: `service` as the service program, a small stand-in for
// every other required file, and a licence text.
std::map<std::string, std::vector<uint8_t>> StandInRuntimeFiles(std::vector<uint8_t> service);

// The text of a runtime manifest of `version` listing exactly these files.
std::string RuntimeManifestText(const std::map<std::string, std::vector<uint8_t>>& files,
                                const integrity::RuntimeVersion& version);

// The program's bytes carrying the manifest text as its manifest resource, as the launcher does.
std::vector<uint8_t> WithManifestResource(std::span<const uint8_t> program,
                                          std::string_view manifest_text);

// The program the fixture stages as the service and the launcher, read once: a small program built
// with the project's version block where the checks only read versions, resources and signatures
// (staging the real service, tens of megabytes, twice per row made the tables take minutes), and
// the real service where a test starts it.
const std::vector<uint8_t>& BuiltProgram();

class RuntimeFolderFixture {
 public:
  enum class ServiceSigning { kLauncherSigner, kOtherSigner, kUnsigned };

  // A private root with the signer's authority installed as a trust anchor; nothing staged yet.
  RuntimeFolderFixture();

  // Before Stage: the runtime's files by manifest path (the required files and a licence text),
  // the service program among them, and how the service is signed.
  std::map<std::string, std::vector<uint8_t>>& files() { return files_; }
  void set_service_signing(ServiceSigning signing) { service_signing_ = signing; }

  // Writes the runtime folder that the manifest names, signs the service, and writes the signed
  // launcher that carries the manifest as its resource.
  void Stage();

  // Stage, then lays the runtime's files beside the launcher, as a portable folder holds them, with
  // the signed client there too; returns the client's path.
  std::filesystem::path StagePortableFolder();

  const platform::TempRoot& root() const { return root_; }
  const platform::SystemPaths& paths() const { return root_.paths(); }
  const integrity::test_signing::TestSigner& signer() const { return signer_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& launcher() const { return launcher_; }
  const std::string& manifest_text() const { return manifest_text_; }
  const RuntimeManifest& manifest() const { return manifest_; }
  std::filesystem::path service() const { return folder_ / "kivovpn-service"; }

 private:
  platform::TempRoot root_;
  integrity::test_signing::TestSigner signer_;
  std::map<std::string, std::vector<uint8_t>> files_;
  ServiceSigning service_signing_ = ServiceSigning::kLauncherSigner;
  std::filesystem::path folder_;
  std::filesystem::path launcher_;
  std::string manifest_text_;
  RuntimeManifest manifest_;
};

}  // namespace kivovpn::runtime::test_fixture
