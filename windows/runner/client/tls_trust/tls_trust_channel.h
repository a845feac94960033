// The desktop client's side of "com.kivovpn/windows_tls_trust": whether the machine trusts the
// certificate the account service presented, asked when the application's own trust list lacks
// its issuer. One worker verifies, one request at a time; results come back to the UI thread
// through the main window.
#pragma once

#include <memory>
#include <string_view>

#include "windows/runner/client/host/host_seams.h"
#include "windows/runner/client/tls_trust/api_certificate_verification.h"
#include "windows/runner/client/window_messages.h"
#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::client {

inline constexpr std::string_view kTlsTrustChannelName = "com.kivovpn/windows_tls_trust";
// More concurrent requests are refused as busy.
inline constexpr size_t kMaxPendingTrustRequests = 4;

class TlsTrustChannel final : public WorkerChannel {
 public:
  // Installs the handler and starts the worker, which posts kTrustResultsMessage to `window`
  // after each verification. The messenger must outlive the channel. Should the worker not
  // start, every call is answered "tls_trust_unavailable".
  TlsTrustChannel(engine::BinaryMessenger& messenger, std::shared_ptr<WindowMessageTarget> window,
                  TlsTrustSettings settings);
  // The teardown: removes the handler, tells the worker to stop and drop what it finishes, waits
  // for it to end (a verification in flight runs to its end first), and answers every pending
  // call "tls_trust_cancelled".
  ~TlsTrustChannel() override;
  TlsTrustChannel(const TlsTrustChannel&) = delete;
  TlsTrustChannel& operator=(const TlsTrustChannel&) = delete;

  // On the UI thread, on kTrustResultsMessage: answers the finished verifications.
  void DeliverResults() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// For HostSeams::create_tls_trust_channel.
WorkerChannelFactory<WorkerChannel> TlsTrustChannelFactory(TlsTrustSettings settings);

}  // namespace kivovpn::client
