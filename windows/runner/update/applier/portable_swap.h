// The swap of a portable folder with its staged new version, done so that a kill at any instant
// leaves one whole version at the portable folder's path: the two folders are exchanged in one
// step, then the old version (now under the staging name) is renamed to the backup name. Every
// move is relative to the held parent folder, and the parent is flushed after each.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {

inline constexpr std::string_view kStagePortableTarget = "portable_target";
inline constexpr std::string_view kStagePortableReplace = "portable_replace";
inline constexpr std::string_view kStagePortableRollback = "portable_rollback";
inline constexpr std::string_view kCodePortableReplaceFailed = "update_portable_replace_failed";

inline constexpr uint64_t kMoveRetryIntervalMs = 100;
inline constexpr uint64_t kMoveRetryLimitMs = 5000;

// The file operations of the swap, one call per step; each answers 0 or the errno.
class SwapSteps {
 public:
  virtual ~SwapSteps() = default;
  virtual int Exchange(int folder, const std::string& a, const std::string& b);
  virtual int RenameNoReplace(int folder, const std::string& from, const std::string& to);
  virtual int Sync(int folder);
};

SwapSteps& SystemSwapSteps();

struct PortableSwap {
  const platform::HeldFile* parent = nullptr;  // the folder holding all three names
  std::string target;
  std::string staging;
  std::string backup;
  SwapSteps* steps = &SystemSwapSteps();
  const platform::Clock* clock = &platform::SystemClock();
  platform::Sleeper* sleeper = &platform::SystemSleeper();
};

// A no-replace rename, retried every 100 ms for 5 s while the error maps to 5, 32 or 33; 0 or
// the Win32 code of the last try.
uint32_t MoveWithRetry(const PortableSwap& swap, const std::string& from, const std::string& to);

// New version to the target name, old version to the backup name. On failure the record says
// why (stage portable_target, portable_replace, or portable_rollback when putting the old version
// back failed too). `staging_holds_new` tells whether the staging name still holds the unused new
// version, the only folder the caller may remove.
bool ReplaceWithRollback(const PortableSwap& swap, UpdateFailure& failure, bool& staging_holds_new);

// Undoes a finished swap whose new client could not start: the old version back at the target
// name, the new one back under the staging name. False when the old version could not be put
// back; `staging_holds_new` tells whether the new version went back under the staging name.
bool RestoreOldVersion(const PortableSwap& swap, bool& staging_holds_new);

}  // namespace kivovpn::update
