// Test support: a throwaway certification authority and a code-signing key it certified, made
// with OpenSSL at run time, and the signing of files with them; keys stay in the test's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::integrity::test_signing {

// What the signing certificate's extended key usage names.
enum class SignerUsage {
  kCodeSigning,
  kServerAuthentication,  // certified, but for something else
  kNone,                  // no extended key usage at all
};

class TestSigner {
 public:
  // Makes an EC P-256 root "<name> Root CA" and a signing certificate "<name> Code Signing" issued
  // by it for `usage`, written as PEM files into `folder` (created; the keys with mode 0600).
  // Throws std::runtime_error when OpenSSL fails.
  TestSigner(const std::filesystem::path& folder, std::string_view name,
             SignerUsage usage = SignerUsage::kCodeSigning);

  const std::filesystem::path& ca_certificate() const { return ca_certificate_; }
  const std::filesystem::path& key() const { return key_; }
  const std::filesystem::path& certificate() const { return certificate_; }

  // Makes the root CA a trust anchor of the machine under `paths`: a root-owned 0644 PEM file in
  // paths.TrustAnchors() (the folders made 0755).
  void InstallAnchor(const platform::SystemPaths& paths) const;

  // Signs the file in place (an earlier signature is replaced); the error text on failure, else
  // empty.
  std::string Sign(const std::filesystem::path& file) const;

  // The DER subject name of the signing certificate, as signature verification reports it.
  std::vector<uint8_t> SignerSubject() const;

 private:
  std::string name_;
  std::filesystem::path ca_certificate_;
  std::filesystem::path key_;
  std::filesystem::path certificate_;
};

}  // namespace kivovpn::integrity::test_signing
