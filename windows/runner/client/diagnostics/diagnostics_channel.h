// The channel "com.kivovpn/windows_diagnostics": the application's way to the Windows-side
// evidence. collectLocalDiagnostics answers from the local snapshot; collectSnapshot goes to the
// broker when a VPN runtime answers (never starting one) and is answered here when none does.
#pragma once

#include <functional>
#include <string_view>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/diagnostics/local_diagnostics.h"
#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::client::diagnostics {

inline constexpr std::string_view kDiagnosticsChannelName = "com.kivovpn/windows_diagnostics";
inline constexpr std::string_view kCollectLocalDiagnosticsMethod = "collectLocalDiagnostics";
inline constexpr std::string_view kCollectSnapshotMethod = "collectSnapshot";

// Whether a broker can be asked now, without starting one (BrokerConnection::QuickBrokerStatus).
using BrokerStatusSource = std::function<broker::BrokerStatus(bool& installation_unavailable)>;

// Installs the channel's handler on the messenger, where it stays for the messenger's life. The
// local diagnostics, the queue and the status source must outlive the messenger's use of it.
void RegisterDiagnosticsChannel(engine::BinaryMessenger& messenger, LocalDiagnostics& local,
                                broker::BrokerCallQueue& queue, BrokerStatusSource broker_status);

}  // namespace kivovpn::client::diagnostics
