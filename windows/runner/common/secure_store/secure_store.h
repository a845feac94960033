// The per-user secure store: small named values of one user, each sealed for that user in its own
// file of the user's data folder, written and read as the thread's caller (or the process's user).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::secure_store {

inline constexpr size_t kMaxValueSize = 524'288;
inline constexpr uint64_t kMaxStoredFileSize = 1'048'576;
inline constexpr size_t kMaxEntryNameLength = 80;
inline constexpr uint32_t kReplaceAttempts = 6;

// Why a write or delete failed; cleared (empty, 0, 0) at the start of every operation.
struct SecureStoreFailure {
  std::string stage;
  uint32_t win32_error = 0;
  uint32_t attempts = 0;
};

enum class SecureStoreReadStatus : uint32_t {
  kSuccess = 0,
  kAbsent = 1,
  kAccessDenied = 2,
  kBadSize = 3,
  kUnprotectFailed = 4,
  kOtherFailure = 5,
};

// The failure stages, as the desktop client reports them.
inline constexpr std::string_view kStageImpersonation = "secure_store_impersonation";
inline constexpr std::string_view kStagePath = "secure_store_path";
inline constexpr std::string_view kStageDirectory = "secure_store_directory";
inline constexpr std::string_view kStageProtect = "secure_store_protect";
inline constexpr std::string_view kStageCreate = "secure_store_create";
inline constexpr std::string_view kStageWrite = "secure_store_write";
inline constexpr std::string_view kStageFlush = "secure_store_flush";
inline constexpr std::string_view kStageReplace = "secure_store_replace";
inline constexpr std::string_view kStageDelete = "secure_store_delete";

class SecureStore {
 public:
  // The sleeper paces the retries of the replace and delete steps; file_ops carries the test hook.
  SecureStore(platform::SystemPaths paths, const platform::Clock& clock, platform::Sleeper& sleeper,
              platform::FileReplace file_ops = platform::FileReplace());

  // Status 0 only on success; the value is wiped and emptied first, so a failed read leaves none.
  SecureStoreReadStatus Read(std::string_view name, platform::SecretBytes* value) const;
  bool ReadValue(std::string_view name, platform::SecretBytes& value) const {
    return Read(name, &value) == SecureStoreReadStatus::kSuccess;
  }
  bool Write(std::string_view name, std::span<const uint8_t> value,
             SecureStoreFailure* failure = nullptr) const;
  bool Delete(std::string_view name, SecureStoreFailure* failure = nullptr) const;

  // The store folder of the thread's caller (or of the process's user): <LocalAppData>/KivoVPN.
  std::filesystem::path SecureStoreDirectory() const;
  // The folder joined with "<name>.bin"; empty, with last error kErrorInvalidName, for a bad name.
  std::filesystem::path SecureStoreEntryPath(std::string_view name) const;

 private:
  platform::SystemPaths paths_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  platform::FileReplace file_ops_;
  platform::DataProtector protector_;
};

// 1 to 80 characters of 0-9, '_' and a-z.
bool IsValidEntryName(std::string_view name);

}  // namespace kivovpn::secure_store
