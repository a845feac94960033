// The engine's events as the host sees them (name, info, error and fatal flags), the queue that
// delivers them, and the final status of a connect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivovpn::ovpn {

// Names of the events this engine raises.
inline constexpr std::string_view kEventResolve = "RESOLVE";
inline constexpr std::string_view kEventWait = "WAIT";
inline constexpr std::string_view kEventConnecting = "CONNECTING";
inline constexpr std::string_view kEventGetConfig = "GET_CONFIG";
inline constexpr std::string_view kEventAssignIp = "ASSIGN_IP";
inline constexpr std::string_view kEventAddRoutes = "ADD_ROUTES";
inline constexpr std::string_view kEventConnected = "CONNECTED";
inline constexpr std::string_view kEventReconnecting = "RECONNECTING";
inline constexpr std::string_view kEventDisconnected = "DISCONNECTED";
inline constexpr std::string_view kEventAuthPending = "AUTH_PENDING";
inline constexpr std::string_view kEventAuthFailed = "AUTH_FAILED";
inline constexpr std::string_view kEventCertVerifyFail = "CERT_VERIFY_FAIL";
inline constexpr std::string_view kEventTlsHandshakeFailure = "TLS_ALERT_HANDSHAKE_FAILURE";
inline constexpr std::string_view kEventTransportError = "TRANSPORT_ERROR";
inline constexpr std::string_view kEventTunError = "TUN_ERROR";
inline constexpr std::string_view kEventTunSetupFailed = "TUN_SETUP_FAILED";
inline constexpr std::string_view kEventConnectionTimeout = "CONNECTION_TIMEOUT";
inline constexpr std::string_view kEventClientSetup = "CLIENT_SETUP";
inline constexpr std::string_view kEventInfo = "INFO";
// Final status names of a connect that could not begin.
inline constexpr std::string_view kStatusInvalidConfig = "ERR_INVALID_CONFIG";

// The interface index carried by events other than CONNECTED.
inline constexpr uint32_t kNoInterfaceIndex = 0xFFFFFFFF;

struct ClientEvent {
  std::string name;
  std::string info;
  bool error = false;
  bool fatal = false;
  uint32_t vpn_interface_index = kNoInterfaceIndex;  // the tunnel adapter, on CONNECTED
};

class OpenVpnClient;

// Where the engine puts a session's events. The default hands each to the client's Event; a
// host may interpose (to learn the adapter before the client sees CONNECTED) and then call
// the base.
class ClientEventQueue {
 public:
  explicit ClientEventQueue(OpenVpnClient& parent) : parent_(parent) {}
  virtual ~ClientEventQueue() = default;
  virtual void AddEvent(const ClientEvent& event);

 protected:
  OpenVpnClient& parent() { return parent_; }

 private:
  OpenVpnClient& parent_;
};

// The end of Connect: error set when the session ended by a failure, with the failing event's
// name (or a setup status name) and its message.
struct ConnectStatus {
  bool error = false;
  std::string status;
  std::string message;
};

}  // namespace kivovpn::ovpn
