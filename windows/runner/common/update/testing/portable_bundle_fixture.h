// Test support: a complete portable bundle built at test time, in a private machine root whose
// trust anchor is a certification authority made for the test. The programs are real built
// programs (the service itself, and a small program with the product's version block for the
// client, the applier, the launcher and the libraries), signed; the launcher carries the runtime
// manifest (resource 300) and the portable manifest (resource 301) made from the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/portable_package/testing/zip_writer.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::update::testing {

using FileMap = std::map<std::string, std::vector<uint8_t>>;

// What one bundle holds; Build turns it into the archive's entries.
struct BundleContents {
  FileMap files;                   // in the tree and, unless bundle files, in the portable manifest
  std::set<std::string> unlisted;  // names of `files` the portable manifest leaves out
  FileMap listed_only;             // in the portable manifest only
};

class PortableBundleFixture {
 public:
  PortableBundleFixture();

  const platform::TempRoot& root() const { return root_; }
  const platform::SystemPaths& paths() const { return root_.paths(); }
  const integrity::RuntimeVersion& version() const { return version_; }
  std::vector<uint8_t> signer() const { return signer_.SignerSubject(); }

  // The valid bundle: every file but the launcher, which Build makes.
  const BundleContents& valid() const { return valid_; }

  // The small program signed by the test's signer, by another trusted signer, or not at all.
  std::vector<uint8_t> SignedProgram() const { return program_; }
  std::vector<uint8_t> SignedByOther(std::span<const uint8_t> content) const;
  std::vector<uint8_t> Signed(std::span<const uint8_t> content) const;
  const std::vector<uint8_t>& UnsignedProgram() const { return unsigned_program_; }

  // The archive's entries for the contents, with the signed launcher added.
  std::vector<portable::testing::ZipWriterEntry> Build(const BundleContents& contents) const;

  // Writes the archive to `path` and gives its SHA-256.
  std::string WritePackage(const std::vector<portable::testing::ZipWriterEntry>& entries,
                           const std::filesystem::path& path) const;

 private:
  platform::TempRoot root_;
  integrity::test_signing::TestSigner signer_;
  integrity::test_signing::TestSigner other_signer_;
  integrity::RuntimeVersion version_;
  std::vector<uint8_t> unsigned_program_;
  std::vector<uint8_t> program_;
  BundleContents valid_;
  mutable int signed_files_ = 0;
};

}  // namespace kivovpn::update::testing
