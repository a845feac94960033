// The Windows certificate-chain check of the desktop client, for a certificate the client's own
// roots could not complete: whether Windows trusts it for the built-in account-service host, and
// the anchor it found.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kWindowsTlsTrustChannel[] = "com.kivovpn/windows_tls_trust";

class WindowsTlsTrust {
 public:
  // `api_host` is the built-in account-service host: the only one ever checked.
  WindowsTlsTrust(ChannelClient& channels, std::string api_host);

  // The trust anchor's DER, or none when Windows does not trust the chain. Throws FormatError
  // for a request that may not be made ("Invalid Windows TLS verification request.", before the
  // channel is called) or a malformed reply, and the channel's own failures as they come.
  QCoro::Task<std::optional<std::vector<uint8_t>>> VerifyApiCertificate(std::vector<uint8_t> der,
                                                                        std::string host);

 private:
  ChannelClient& channels_;
  std::string api_host_;
};

}  // namespace kivovpn::app
