// The lease operations the launcher's hand-off uses, behind one interface so that a test can make a
// single step fail (a write after control 129, say) while every other step stays the real one.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/common/integrity/file_identity.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn_handoff {

enum class ProcessCheck : uint32_t {
  kEnded = 0,    // it has ended, or its id now belongs to another process
  kRunning = 1,  // the same process still runs
  kError = 2,    // it could not be told (the out code says why)
};

// Every operation opens the store, holds its lock for the whole read-act-write and lets everything
// go before it returns. Every Win32 code is also set as the thread's last error.
class LeaseJournalInterface {
 public:
  virtual ~LeaseJournalInterface() = default;
  // The stored lease, or one with the present flag clear when there is none (nor a runtime root).
  // 87 without an out lease; 13 for a stored file that is not a valid lease.
  virtual bool Load(PortableServiceLease* lease, uint32_t* code) = 0;
  // Writes a new lease, creating the runtime root; 183 when a lease exists already.
  virtual bool Create(const PortableServiceLease& lease, uint32_t* code) = 0;
  // Replaces the stored lease by `lease`; 5023 unless one is stored with the same id in `expected`.
  virtual bool Update(const PortableServiceLease& lease, LeaseState expected, uint32_t* code) = 0;
  // Deletes the stored lease with this id; nothing stored is success, another id 5023.
  virtual bool Remove(std::string_view lease_id, uint32_t* code) = 0;
  // The lease identity of a held process; 13 when its creation time reads as 0.
  virtual bool CaptureProcess(const kivovpn::platform::ProcessRef& process,
                              ProcessIdentity& identity, uint32_t* code) = 0;
  // Whether the process named still runs; kError with 13 for an identity with a zero pid or time.
  virtual ProcessCheck CheckProcess(const ProcessIdentity& identity, uint32_t* code) = 0;
  // The identity of a held file.
  virtual bool CaptureFileIdentity(const kivovpn::platform::HeldFile& file,
                                   kivovpn::integrity::FileIdentity& identity, uint32_t* code) = 0;
};

}  // namespace kivovpn_handoff
