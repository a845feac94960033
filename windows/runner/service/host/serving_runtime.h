// The parts of a serving run that belong to the VPN runtime rather than to the pipe: recovering
// persisted protection, bringing the runtime idle, the DNS policy clean-up and the dispatch units.
#pragma once

#include <filesystem>
#include <string>

#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"

namespace kivovpn::host {

class ServingRuntime {
 public:
  virtual ~ServingRuntime() = default;

  // Adopts the protections an earlier run left installed; `owner` is the account recorded with
  // them, empty when none. False when they could not be recovered.
  virtual bool RecoverPersisted(std::string& owner) = 0;
  // Protections back to the prepared phase, tunnels down; true when nothing is left running.
  virtual bool BringRuntimeIdle() = 0;
  // Removes DNS policy rules an earlier run left behind.
  virtual bool CleanupStaleDnsPolicy() = 0;
  // The client program the prepared-phase permits allow, and its withdrawal.
  virtual bool SetClientApplication(const std::filesystem::path& image) = 0;
  virtual void ClearClientApplication() = 0;
  // Puts the verified client process, and it alone, into the program group that the client's
  // permit names; false when it could not be moved there. Releasing empties the group and drops
  // the permit, as when the owner changes or the client goes. `check` says who proves that what
  // was read of the client was read of the held process.
  virtual bool AdmitClientProcess(const platform::ProcessRef& client,
                                  platform::ProcessRef::AliveCheck check) = 0;
  virtual void ReleaseClientProcess() = 0;
  // Ends the snapshot worker; nothing may be collected afterwards.
  virtual void StopSnapshotService() = 0;

  // The units the dispatcher reaches; they live as long as the runtime.
  virtual dispatch::SnapshotService& snapshot() = 0;
  virtual dispatch::NetworkProtectionControl& protection() = 0;
  virtual dispatch::WireGuardModule& wireguard() = 0;
  virtual dispatch::OpenVpnModule& openvpn() = 0;
};

}  // namespace kivovpn::host
