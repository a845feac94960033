// Debian's own openvpn 2.6 as a client in the lab's client namespace: proves the test server and
// gives the baseline our engine is measured against.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/ovpn/testing/openvpn_process.h"
#include "windows/runner/ovpn/testing/private_folder.h"

namespace kivovpn::ovpn::testing {

class ReferenceOpenVpnClient {
 public:
  // Writes the profile (mode 0600, in a private folder) and starts `openvpn --config` with it in
  // the namespace; returns at once. Empty with a reason.
  static std::unique_ptr<ReferenceOpenVpnClient> Start(const std::string& namespace_name,
                                                       std::string_view profile,
                                                       std::string& error);
  // Stops the client and removes its folder.
  ~ReferenceOpenVpnClient() = default;
  ReferenceOpenVpnClient(const ReferenceOpenVpnClient&) = delete;
  ReferenceOpenVpnClient& operator=(const ReferenceOpenVpnClient&) = delete;

  // Waits for "Initialization Sequence Completed" (tunnel up, routes set).
  bool WaitConnected(std::chrono::milliseconds timeout, std::string& error) const {
    return process_->WaitForLog(kInitializationCompleted, timeout, error);
  }
  bool WaitForLog(std::string_view fragment, std::chrono::milliseconds timeout,
                  std::string& error) const {
    return process_->WaitForLog(fragment, timeout, error);
  }
  std::string Log() const { return process_->Log(); }
  bool IsRunning() const { return process_->IsRunning(); }
  // The openvpn process (`ip netns exec` replaces itself with it).
  uint32_t Pid() const { return process_->Pid(); }

 private:
  ReferenceOpenVpnClient() = default;

  // Declared first so it goes last: the process is gone before its files are.
  PrivateFolder folder_;
  std::unique_ptr<OpenVpnProcess> process_;
};

}  // namespace kivovpn::ovpn::testing
