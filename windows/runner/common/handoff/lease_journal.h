// The lease store in the runtime root: the held folder chain, the lock file that serialises every
// read and write between processes, and the whole-file read and replacing write of the lease.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn_handoff {

// How long a lock held elsewhere is waited for, and the step between attempts.
inline constexpr uint64_t kLeaseLockWaitMs = 2000;
inline constexpr uint64_t kLeaseLockRetryMs = 10;

// The runtime root's mode: full for root, read and pass for everyone.
inline constexpr uint32_t kRuntimeRootMode = 0755;

// The held lock file; holding it is holding the store's lock, closing it (or its going) releases
// it.
using LeaseLock = kivovpn::platform::HeldFile;

// One use of the lease store. Every Win32 code is also set as the thread's last error.
class LeaseJournal {
 public:
  LeaseJournal(kivovpn::platform::SystemPaths paths, const kivovpn::platform::Clock& clock,
               kivovpn::platform::Sleeper& sleeper);
  LeaseJournal(const LeaseJournal&) = delete;
  LeaseJournal& operator=(const LeaseJournal&) = delete;

  // Holds Program Files and every folder above it (trusted as ancestors), creates the runtime root
  // when asked, and holds it (trusted as the folder itself). 2 or 3 when it does not exist, 5 for
  // an untrusted or wrong folder, 123 for a chain that is too deep.
  bool Open(bool create, uint32_t* code);
  // Closes every held folder.
  void Close() { held_.clear(); }
  bool IsOpen() const { return !held_.empty(); }
  const std::filesystem::path& root() const { return root_; }

  // Opens (creating when missing) and exclusively locks the lock file, retrying every 10 ms for
  // 2000 ms while another holder has it (then 32). 5 when the lock file is not trusted.
  bool Lock(LeaseLock& lock, uint32_t* code) const;

  // Reads and validates the lease; true with the present flag clear when there is no lease file.
  // 13 for a file that is untrusted, of the wrong size or not a valid record. Lock held.
  bool Read(PortableServiceLease& lease, uint32_t* code) const;

  // Writes the whole record to a new temporary file in `root`, flushes it and moves it over the
  // lease file, so a reader sees the old or the new lease, never a part. 13 for an invalid record,
  // 31 without a random name, 29 for a short write. The caller holds the lock.
  static bool Write(const std::filesystem::path& root, const PortableServiceLease& lease,
                    uint32_t* code);

 private:
  kivovpn::platform::SystemPaths paths_;
  const kivovpn::platform::Clock& clock_;
  kivovpn::platform::Sleeper& sleeper_;
  std::filesystem::path root_;
  std::vector<kivovpn::platform::HeldFile> held_;
};

// The launcher's creation of a lease: opens the store (creating the root), takes the lock and
// writes `lease`; 183 when a lease exists already.
bool CreatePortableServiceLease(const kivovpn::platform::SystemPaths& paths,
                                const kivovpn::platform::Clock& clock,
                                kivovpn::platform::Sleeper& sleeper,
                                const PortableServiceLease& lease, uint32_t* code);

}  // namespace kivovpn_handoff
