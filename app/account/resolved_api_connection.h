// How the account-service client reaches the built-in service: the service's addresses come from
// the privileged side's resolver (kept 30 s, one resolution shared by concurrent requests), each
// request walks them address by address (TCP 10 s, TLS 10 s per attempt), and a chain the built-in
// roots cannot complete for lack of an issuer is checked once by the desktop client's Windows
// trust; the anchor it finds is trusted for the rest of the client's life.
#pragma once

#include <openssl/x509.h>

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_connector.h"
#include "app/account/api_origin.h"
#include "app/account/api_transfer.h"
#include "app/account/curl_event_loop.h"
#include "app/runtime/cancel_signal.h"
#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

inline constexpr std::chrono::seconds kAddressCacheLifetime{30};
inline constexpr std::chrono::seconds kNativeResolutionLimit{20};
inline constexpr std::chrono::seconds kTrustRecoveryWait{10};
inline constexpr std::chrono::seconds kTrustVerificationLimit{20};

struct ResolvedApiConnectorSettings {
  // "https://host[:port]": requests to any other origin are refused.
  std::string base_origin;
  // The built-in roots (a PEM bundle); a recovered anchor is trusted beside them.
  std::filesystem::path ca_bundle;
};

// The privileged side's answer: address texts, possibly none (then the host name is connected to
// by the system).
using ApiAddressResolver = std::function<QCoro::Task<std::vector<std::string>>()>;
// The Windows check of a refused certificate (DER) for the host: the trust anchor's DER, or none.
using ApiCertificateVerifier = std::function<QCoro::Task<std::optional<std::vector<uint8_t>>>(
    std::vector<uint8_t> der, std::string host)>;

class ResolvedApiConnector final : public ApiConnector {
 public:
  // `verify_certificate` may be empty: a chain of an unknown issuer then simply fails.
  ResolvedApiConnector(CurlEventLoop& loop, TimerService& timers, const Clock& clock,
                       ResolvedApiConnectorSettings settings, ApiAddressResolver resolve_addresses,
                       ApiCertificateVerifier verify_certificate);
  ~ResolvedApiConnector() override;
  ResolvedApiConnector(const ResolvedApiConnector&) = delete;
  ResolvedApiConnector& operator=(const ResolvedApiConnector&) = delete;

  QCoro::Task<std::unique_ptr<ApiTransfer>> Open(ApiTransferRequest request, int64_t request_id,
                                                 CancelSignal cancel) override;

  // Drops the cached addresses and starts a new resolver generation: a resolution of an older
  // one that ends later neither fills nor empties the new generation's cache.
  void InvalidateBootstrapCache();

  // The store of the last successful recovery (built-in roots and the anchor), or none.
  std::shared_ptr<X509_STORE> trusted_store() const;
  int64_t resolver_generation() const;

 private:
  struct State;
  struct Resolution;
  struct Recovery;
  struct Connection;

  static std::shared_ptr<Resolution> ResolvedAddresses(const std::shared_ptr<State>& state,
                                                       int64_t request_id);
  static QCoro::Task<> Resolve(std::shared_ptr<State> state,
                               std::shared_ptr<Resolution> resolution, int64_t generation,
                               int64_t request_id);
  static std::shared_ptr<Recovery> RecoverTrust(const std::shared_ptr<State>& state,
                                                std::vector<uint8_t> der, std::string host,
                                                int64_t request_id);
  static QCoro::Task<> Recover(std::shared_ptr<State> state, std::shared_ptr<Recovery> recovery,
                               std::vector<uint8_t> der, std::string host, int64_t request_id);
  static void Invalidate(State& state);

  ApiOrigin origin_;
  // Shared with the resolutions and recoveries that run on after a request gave up on them.
  std::shared_ptr<State> state_;
};

// The built-in roots of `ca_bundle` and the anchor (DER) in one store. Throws FormatError when
// the anchor is not one certificate and StateError when the bundle cannot be read.
std::shared_ptr<X509_STORE> BuildTrustStore(const std::filesystem::path& ca_bundle,
                                            const std::vector<uint8_t>& anchor_der);

}  // namespace kivovpn::app
