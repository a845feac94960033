/*
 * Writes the profile into a fresh private folder and runs openvpn on it, with the log kept in the
 * same folder; the caller gets a client only once both steps worked.
 */
#include "windows/runner/ovpn/testing/reference_openvpn_client.h"

namespace kivovpn::ovpn::testing {
namespace {

// Enough to log the pushed options and the negotiated cipher, which tests assert on.
constexpr int kVerbosity = 4;

}  // namespace

std::unique_ptr<ReferenceOpenVpnClient> ReferenceOpenVpnClient::Start(
    const std::string& namespace_name, std::string_view profile, std::string& error) {
  std::unique_ptr<ReferenceOpenVpnClient> client(new ReferenceOpenVpnClient());
  if (!client->folder_.Create(error) || !client->folder_.WriteFile("client.ovpn", profile, error)) {
    return nullptr;
  }
  client->process_ = OpenVpnProcess::Start(namespace_name, client->folder_.path() / "client.ovpn",
                                           client->folder_.path() / "client.log",
                                           {"--verb", std::to_string(kVerbosity)}, error);
  // Returning empty also destroys the half-made client, whose folder takes the profile with it.
  if (!client->process_) return nullptr;
  return client;
}

}  // namespace kivovpn::ovpn::testing
