// The channel "com.kivovpn/windows_openvpn": whether OpenVPN can be used, the certificate request
// of this computer's OpenVPN identity (kept here, in the user's secure store, never by the
// broker), forgetting it, the tunnel and the protections. Tunnel and protection calls go to the
// broker unchanged; with no broker running the status and teardown calls, and whether OpenVPN can
// be used, are answered here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "windows/runner/client/vpn/vpn_channel_environment.h"
#include "windows/runner/common/openvpn_identity/openvpn_identity.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client::vpn {

inline constexpr char kOpenVpnChannelName[] = "com.kivovpn/windows_openvpn";
inline constexpr std::string_view kOpenVpnLane = "openvpn";

class OpenVpnChannel {
 public:
  // Installs the handler on the messenger; it is removed again when the channel goes, so the
  // channel must live as long as the engine. `is_available` answers isAvailable when no broker
  // runs to answer it.
  OpenVpnChannel(engine::BinaryMessenger& messenger, VpnChannelEnvironment environment,
                 std::function<bool()> is_available);
  ~OpenVpnChannel();
  OpenVpnChannel(const OpenVpnChannel&) = delete;
  OpenVpnChannel& operator=(const OpenVpnChannel&) = delete;

 private:
  using Reply = std::unique_ptr<codec::MethodReply>;

  void Handle(const codec::MethodCall& call, Reply result);
  void GetOrCreateCsr(const codec::MethodCall& call, openvpn::OpenVpnIdentitySlot slot,
                      codec::MethodReply& result);
  void DeleteProfile(const codec::MethodCall& call, Reply result);
  void IsAvailable(const codec::MethodCall& call, Reply result);
  // The six status and teardown calls: the broker's answer when one runs, else `local`.
  void AnswerFromRunningBroker(const codec::MethodCall& call, Reply result,
                               codec::TypedValue local);

  engine::MethodChannel channel_;
  VpnChannelEnvironment env_;
  std::function<bool()> is_available_;
  openvpn::OpenVpnIdentityStore identities_;
  // Around the local isAvailable, the certificate requests and the local deletion.
  std::mutex lock_;
};

// The channel registered on the engine's messenger; keep it for the life of the engine.
std::unique_ptr<OpenVpnChannel> RegisterOpenVpnChannel(engine::BinaryMessenger& messenger,
                                                       VpnChannelEnvironment environment,
                                                       std::function<bool()> is_available);

}  // namespace kivovpn::client::vpn
