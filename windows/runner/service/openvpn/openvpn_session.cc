/*
 * Turns the engine's callbacks into the session's progress, deadline, flags and status code. For a
 * CONNECTED, the queue made by ConnectAttach stores the adapter through OnInterfaceIndex before it
 * queues the event, and Event then binds the protections to that adapter. Flags change under the
 * session lock and waiters are woken afterwards. Log adds the stages and status codes that can be
 * read from the engine's log text.
 */
#include "windows/runner/service/openvpn/openvpn_session.h"

#include <utility>

#include "windows/runner/service/network/command_control.h"

namespace kivovpn::openvpn {
namespace {

constexpr std::string_view kTapDevice = "Open TAP device";
constexpr std::string_view kSessionActive = "Session is ACTIVE";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The stage a log line shows the session reached, or kEngineStageStarting for none.
uint32_t LogLineStage(std::string_view line) {
  if (Contains(line, kTapDevice) && Contains(line, "SUCCEEDED")) {
    return network::kEngineStageAdapterOpen;
  }
  if (line.starts_with("Connecting to ")) return network::kEngineStagePeerReady;
  // Only the line itself: the same words with more after them come from elsewhere.
  if (line == kSessionActive ||
      (line.size() == kSessionActive.size() + 1 && line.starts_with(kSessionActive) &&
       line.back() == '\n')) {
    // The text has 17 bytes, so a line of 17 bytes, or of 18 ending in a line feed, gets here.
    return network::kEngineStageTlsActive;
  }
  return network::kEngineStageStarting;
}

// The status a log line sets, or empty for none.
std::string_view LogLineStatus(std::string_view line) {
  if (Contains(line, "Contacting ") || Contains(line, "UDP link remote")) return kTransportStarted;
  // A device line with neither word falls through to the empty result and leaves the status as it
  // was.
  if (Contains(line, kTapDevice)) {
    if (Contains(line, "SUCCEEDED")) return kAdapterOpened;
    if (Contains(line, "FAILED")) return kAdapterFailed;
  }
  return {};
}

}  // namespace

void UpdateConnectionFlags(SessionFlags& flags, std::string_view name, bool error, bool fatal,
                           EventUse use) {
  const bool bad = error || fatal;
  if (name == ovpn::kEventConnected) {
    // A CONNECTED sets exactly one of the two flags: a usable one also clears an earlier
    // `finished`, while a bad or unusable one ends the session.
    const bool up = use == EventUse::kUsable && !bad;
    flags.connected = up;
    flags.finished = !up;
    return;
  }
  if (name == ovpn::kEventDisconnected) {
    flags.connected = false;
    flags.finished = true;
    return;
  }
  // A tunnel that is going away or on hold is down, but the session may come back.
  const bool down = name == ovpn::kEventReconnecting || name == "PAUSE" || name == "RESUME";
  // A plain RECONNECTING clears `connected` and leaves `finished` alone; a fatal one sets
  // `finished` too. Other events without an error change neither flag.
  if (down || bad) flags.connected = false;
  if (bad) flags.finished = true;
}

Client::Client(SessionEnvironment environment, protection::NetworkProtectionSettings settings)
    : ovpn::OpenVpnClient(environment.clock),
      env_(std::move(environment)),
      settings_(settings),
      control_(std::make_shared<network::CommandControl>()) {}

Client::~Client() {
  network::ClearTunnelNetworkExpectation(expectation_slot_);
  control_.reset();
}

void Client::Event(const ovpn::ClientEvent& event) {
  network::RecordEngineEvent(progress_, event.name);
  EventUse use = EventUse::kUsable;
  if (event.name == ovpn::kEventConnected) {
    // Bound with no session lock held: the protections take their own locks and run commands.
    const uint64_t luid = adapter_luid_.load();
    // Without an adapter the protections are not even tried: the test for 0 short-circuits the
    // call.
    if (luid == 0 ||
        !env_.protection.ActivateTunnel(protection::VpnProtocol::kOpenVpn, luid, settings_)) {
      env_.status.Set(kNetworkProtectionFailed);
      Stop();
      // Event carries on after Stop so that the flags become finished and a waiter is woken.
      use = EventUse::kUnusable;
    }
    control_->deadline.store(0);
  } else if (event.name == ovpn::kEventReconnecting) {
    // Each RECONNECTING starts a new limit: at clock 100000 the deadline becomes 125000. A
    // CONNECTED stores 0 instead, even when the binding failed.
    control_->deadline.store(env_.clock.NowMs() + kSessionDeadlineMs);
  }
  {
    // The flags and the error's status change under one hold of the lock, so a waiter that sees
    // `finished` also finds the code. Set takes the status lock inside this one; keep that order.
    std::lock_guard lock(session_mutex_);
    UpdateConnectionFlags(flags_, event.name, event.error, event.fatal, use);
    if (event.error || event.fatal) env_.status.Set(MapEngineError(event.name, event.info));
  }
  session_changed_.notify_all();
}

void Client::Log(const std::string& text) {
  if (const uint32_t stage = LogLineStage(text); stage != network::kEngineStageStarting) {
    network::RaiseEngineStage(progress_, stage);
  }
  // Most log lines carry no code; without the test for empty they would overwrite the current
  // status.
  if (const std::string_view code = LogLineStatus(text); !code.empty()) env_.status.Set(code);
}

bool Client::SocketProtect(int, const std::string&, bool) {
  env_.status.Set(kTransportStarted);
  return true;
}

void Client::OnTransportEvent(ovpn::TransportEvent event) {
  network::CountTransportEvent(static_cast<uint32_t>(event));
}

// On this system an interface's index is its LUID; 0 and all-ones name no adapter.
void Client::OnInterfaceIndex(uint32_t index) {
  // An index that names no adapter is stored as 0, which replaces an earlier adapter and makes
  // Event refuse the CONNECTED that follows.
  adapter_luid_.store(index == 0 || index == ovpn::kNoInterfaceIndex ? 0 : index);
}

std::unique_ptr<ovpn::ClientEventQueue> Client::ConnectAttach() {
  return std::make_unique<AdapterEvents>(*this);
}

std::unique_ptr<ovpn::TunSetup> Client::NewTunSetup() {
  // Calling an empty std::function would throw, so a missing factory gives a null setup.
  return env_.new_tun_setup ? env_.new_tun_setup() : nullptr;
}

AdapterEvents::AdapterEvents(ovpn::OpenVpnClient& parent)
    : ovpn::ClientEventQueue(parent), receiver_(dynamic_cast<EngineInterfaceReceiver*>(&parent)) {}

void AdapterEvents::AddEvent(const ovpn::ClientEvent& event) {
  if (receiver_ != nullptr && event.name == ovpn::kEventConnected) {
    // This must precede the base call: once the event is queued, Event could run with the adapter
    // still 0 and stop the session.
    receiver_->OnInterfaceIndex(event.vpn_interface_index);
  }
  ovpn::ClientEventQueue::AddEvent(event);
}

}  // namespace kivovpn::openvpn
