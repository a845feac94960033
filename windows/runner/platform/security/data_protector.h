// Per-user data protection: values sealed with a key only their user can read (AES-256-GCM with a
// random per-user key file in the user's data folder), so a blob opens only for its own user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::platform {

class DataProtector {
 public:
  // The key of user U lives in paths.LocalAppData(U)/KivoVPN/kKeyFileName.
  static constexpr std::string_view kKeyFileName = "data-protection.key";
  static constexpr size_t kKeySize = 32;

  explicit DataProtector(SystemPaths paths) : paths_(std::move(paths)) {}

  // Seals plaintext for the token's user, creating that user's key on first use (as that user).
  // The description is kept in the blob and authenticated, like the entropy, which is not kept.
  uint32_t Protect(const CallerToken& user, std::span<const uint8_t> plaintext,
                   std::u16string_view description, std::span<const uint8_t> entropy,
                   std::vector<uint8_t>& blob) const;

  // Opens a blob of the token's user. A damaged blob, another user's blob, wrong entropy or a
  // user without a key fail with kErrorInvalidData; nothing is written.
  uint32_t Unprotect(const CallerToken& user, std::span<const uint8_t> blob,
                     std::span<const uint8_t> entropy, SecretBytes& plaintext) const;

  std::filesystem::path KeyPath(uint32_t uid) const;

 private:
  SystemPaths paths_;
};

}  // namespace kivovpn::platform
