// "pending.bin" in the user's DiagnosticsPending folder: the queue's plaintext sealed for the user,
// read, replaced whole through a temporary file, deleted, and purged of expired reports. Every
// operation answers a store code (empty for success) and runs as the store's user; callers hold
// the store mutex around each one and call from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::client::diagnostics {

inline constexpr std::string_view kPendingFileName = "pending.bin";
inline constexpr uint64_t kMaxStoreBlobBytes = 21'037'056;

// <LocalAppData of uid>/KivoVPN/DiagnosticsPending.
std::filesystem::path StoreFolderPath(const platform::SystemPaths& paths, uint32_t uid);

// storage_access_denied for access denied and sharing violations, storage_io_error otherwise.
std::string_view StoreErrorForWin32(uint32_t error);

class FileStore {
 public:
  FileStore(platform::SystemPaths paths, platform::CallerToken user);

  // A fresh state when the folder or the file is missing.
  std::string Read(PendingStoreState& state) const;
  // Asks `still_current` before the work and again once the data is on the disk, just before the
  // replacement; a false answer ends with operation_cancelled and leaves "pending.bin" as it was.
  // A failed write leaves no temporary file behind.
  std::string Write(const PendingStoreState& state,
                    const std::function<bool()>& still_current) const;
  std::string Delete() const;
  // Reads, purges at `now` and writes back when the purge changed a bound store. A corrupt or
  // undecryptable file is deleted, and the read error answered.
  std::string PurgeExpired(int64_t now) const;

  const std::filesystem::path& folder() const { return folder_; }
  const platform::CallerToken& user() const { return user_; }

 private:
  platform::CallerToken user_;
  std::filesystem::path folder_;
  platform::DataProtector protector_;
};

}  // namespace kivovpn::client::diagnostics
