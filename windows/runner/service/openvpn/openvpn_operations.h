// The "openvpn." operations of the broker: each reads its arguments, calls the engine, the network
// protection or the identity, and answers once. One operation at a time, a connect included.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::openvpn {

inline constexpr char kOpenVpnOperationFailed[] = "OpenVPN operation failed.";
inline constexpr char kOpenVpnShutdownUnconfirmed[] = "OpenVPN could not confirm tunnel shutdown.";

class OpenVpnOperations final : public dispatch::OpenVpnModule {
 public:
  // `is_available` answers isAvailable: whether this process can make an OpenVPN tunnel now.
  OpenVpnOperations(OpenVpnEngine& engine, protection::NetworkProtection& protection,
                    std::function<bool()> is_available)
      : engine_(engine), protection_(protection), is_available_(std::move(is_available)) {}

  // `call.method` is the name after the "openvpn." prefix.
  void HandleOpenVpnRequest(const codec::MethodCall& call, codec::MethodReply& reply) override;
  bool IsOpenVpnIdle() override;

  // The disconnect of a runtime brought idle: the protection, back in its prepared phase, stays.
  bool DisconnectKeepingProtection();
  // The serving start's clean-up of what sessions of ended processes left behind.
  bool CleanupStaleNetworkState();

 private:
  enum class CsrRenewal : uint8_t { kKeepCurrent, kRenew };

  void PrepareConnection(const codec::TypedValue& arguments, codec::MethodReply& reply);
  void GetOrCreateCsr(const codec::TypedValue& arguments, CsrRenewal renewal,
                      codec::MethodReply& reply);
  void ImportAndConnect(const codec::TypedValue& arguments, codec::MethodReply& reply);
  // A refused or failed connect: the engine's last status, with the protection's failure details
  // when that is what failed.
  void ReplyConnectFailure(codec::MethodReply& reply);

  OpenVpnEngine& engine_;
  protection::NetworkProtection& protection_;
  std::function<bool()> is_available_;
  std::mutex mutex_;  // the OpenVPN operations mutex
};

}  // namespace kivovpn::openvpn
