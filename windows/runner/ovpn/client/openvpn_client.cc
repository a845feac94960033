/*
 * Holds one evaluated configuration and runs sessions from it on the calling thread. EvalConfig
 * stores the result that Connect later checks, and Connect gathers the client's parts into a
 * context for RunClientSession. Stop reaches that session through a flag and an event, while other
 * threads read the counters through the mutex in SessionRecord.
 */
#include "windows/runner/ovpn/client/openvpn_client.h"

#include <utility>

#include "windows/runner/ovpn/client/client_runtime.h"

namespace kivovpn::ovpn {

TransportStats SessionRecord::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

ConnectionInfo SessionRecord::Info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void SessionRecord::SetInfo(ConnectionInfo info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

void ClientEventQueue::AddEvent(const ClientEvent& event) { parent_.Event(event); }

OpenVpnClient::OpenVpnClient(const platform::Clock& clock)
    : clock_(clock), stop_event_(platform::ManualResetEvent::Create()) {}

OpenVpnClient::~OpenVpnClient() = default;

EvalResult OpenVpnClient::EvalConfig(const ClientConfig& config) {
  config_ = config;
  evaluation_ = EvaluateClientConfig(config_);
  // The profile is dropped but the result stays, so Connect can still report why the configuration
  // was refused.
  if (evaluation_->result.error) evaluation_->profile.reset();
  return evaluation_->result;
}

bool OpenVpnClient::SocketProtect(int, const std::string&, bool) { return true; }

std::unique_ptr<ClientEventQueue> OpenVpnClient::ConnectAttach() {
  return std::make_unique<ClientEventQueue>(*this);
}

ConnectStatus OpenVpnClient::Connect() {
  if (!evaluation_ || evaluation_->result.error) {
    return ConnectStatus{true, std::string(kStatusInvalidConfig),
                         evaluation_ ? evaluation_->result.message
                                     : "the configuration was not evaluated"};
  }
  if (!stop_event_) {
    return ConnectStatus{true, std::string(kEventClientSetup), "cannot create the stop event"};
  }
  // The queue and the setup are owned here and live until RunClientSession returns; setup may be
  // null.
  const std::unique_ptr<ClientEventQueue> events = ConnectAttach();
  const std::unique_ptr<TunSetup> setup = NewTunSetup();
  const RuntimeContext context{*this,      *events,     setup.get(),      config_,
                               *evaluation_, clock_,     *stop_event_,    stop_requested_,
                               record_};
  return RunClientSession(context);
}

void OpenVpnClient::Stop() {
  // The flag goes up before the event, so a thread woken by the event already finds it set.
  stop_requested_.store(true);
  if (stop_event_) stop_event_->Set();
}

}  // namespace kivovpn::ovpn
