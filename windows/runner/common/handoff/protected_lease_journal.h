// The lease journal on the files of the runtime root: the one implementation of the interface, and
// whether a process the lease names still runs (same pid, session and creation time, looked at
// through a held process handle with a zero-time test, never by a bare pid).
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/handoff/lease_journal_interface.h"
#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn_handoff {

// 13 for an identity with a zero id or creation time.
ProcessCheck CheckLeaseProcess(const ProcessIdentity& identity, uint32_t* code);

class ProtectedLeaseJournal final : public LeaseJournalInterface {
 public:
  // The clock and sleeper pace the 2-s wait for the store's lock; both must outlive the journal.
  ProtectedLeaseJournal(kivovpn::platform::SystemPaths paths, const kivovpn::platform::Clock& clock,
                        kivovpn::platform::Sleeper& sleeper);

  bool Load(PortableServiceLease* lease, uint32_t* code) override;
  bool Create(const PortableServiceLease& lease, uint32_t* code) override;
  bool Update(const PortableServiceLease& lease, LeaseState expected, uint32_t* code) override;
  bool Remove(std::string_view lease_id, uint32_t* code) override;
  bool CaptureProcess(const kivovpn::platform::ProcessRef& process, ProcessIdentity& identity,
                      uint32_t* code) override;
  ProcessCheck CheckProcess(const ProcessIdentity& identity, uint32_t* code) override {
    return CheckLeaseProcess(identity, code);
  }
  bool CaptureFileIdentity(const kivovpn::platform::HeldFile& file,
                           kivovpn::integrity::FileIdentity& identity, uint32_t* code) override;

 private:
  kivovpn::platform::SystemPaths paths_;
  const kivovpn::platform::Clock& clock_;
  kivovpn::platform::Sleeper& sleeper_;
};

// The lease identity of a held process: its pid, its start time and its session.
uint32_t ReadProcessIdentity(const kivovpn::platform::ProcessRef& process,
                             ProcessIdentity& identity);

}  // namespace kivovpn_handoff
