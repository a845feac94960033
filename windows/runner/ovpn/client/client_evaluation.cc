/*
 * Decides before any connect whether a client configuration can be used. EvaluateClientConfig
 * parses the profile text, checks the host's switches and the profile's contents in turn, and
 * stops at the first reason to refuse. MakeControlSessionConfig turns a parsed profile into
 * control session settings; it serves the trial session here and the real one of each connection
 * attempt, so both work from the same settings.
 */
#include "windows/runner/ovpn/client/client_evaluation.h"

#include <span>
#include <string>

#include "windows/runner/ovpn/client/client_event.h"
#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::ovpn {
namespace {

constexpr std::string_view kInvalidOption = "ERR_INVALID_OPTION_VAL";
constexpr std::string_view kInvalidCrypto = "ERR_INVALID_OPTION_CRYPTO";

// The status name leads the message, as in "ERR_INVALID_OPTION_CRYPTO: a <tls-crypt-v2> block is
// required".
EvalResult Refuse(std::string_view name, const std::string& why) {
  EvalResult result;
  result.error = true;
  result.message = std::string(name) + ": " + why;
  return result;
}

// The data ciphers of the profile that this engine speaks, in the profile's order; the
// default list when the profile names none.
std::vector<std::string> UsableCiphers(const Profile& profile) {
  // The default list comes from a default-constructed ControlSessionConfig, so it is kept in one
  // place.
  const std::vector<std::string> wanted =
      profile.data_ciphers.empty() ? ControlSessionConfig{}.data_ciphers : profile.data_ciphers;
  std::vector<std::string> usable;
  for (const std::string& name : wanted) {
    if (DataChannelCipher::ByName(name)) usable.push_back(name);
  }
  return usable;
}

}  // namespace

ControlSessionConfig MakeControlSessionConfig(const Profile& profile) {
  ControlSessionConfig config;
  config.ca_pem = profile.ca_pem;
  config.cert_pem = profile.cert_pem;
  config.key_pem = profile.key_pem;
  config.tls_crypt_v2_key_pem = profile.tls_crypt_v2_key_pem;
  config.verify_x509_name = profile.verify_x509_name;
  config.verify_x509_type = profile.verify_x509_type;
  config.remote_cert_tls_server = profile.remote_cert_tls_server;
  // The optional settings are copied only when the profile gives them; otherwise the defaults of
  // ControlSessionConfig stay in force.
  if (profile.tls_version_min) config.tls_version_min = *profile.tls_version_min;
  config.data_ciphers = UsableCiphers(profile);
  config.peer_info.version = "kivovpn-engine";
  config.pull_filters = profile.pull_filters;
  if (profile.hand_window_seconds) {
    // Widened to 64 bits before the multiplication, so a large number of seconds cannot overflow:
    // 60 becomes 60,000 ms.
    config.hand_window_ms = uint64_t{*profile.hand_window_seconds} * 1000;
  }
  return config;
}

Evaluation EvaluateClientConfig(const ClientConfig& config) {
  Evaluation evaluation;
  std::string error;
  // A view of the caller's text, which spares another copy of the private key in memory.
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(config.content.data()),
                                      config.content.size());
  std::optional<Profile> profile = ParseProfile(text, error);
  if (!profile) {
    evaluation.result = Refuse(kStatusInvalidConfig, error);
    return evaluation;
  }
  EvalResult result;
  result.autologin = !profile->auth_user_pass;
  result.external_pki = profile->external_key;
  result.remote_host = profile->remote_host;
  result.remote_port = std::to_string(profile->remote_port);
  result.remote_proto = "udp4";
  // Refusals after a successful parse still report the two facts about the login and the key,
  // while the remote fields stay empty. A parse failure above has no profile to take them from and
  // uses Refuse directly.
  auto refuse = [&](std::string_view name, const std::string& why) {
    EvalResult refused = Refuse(name, why);
    refused.autologin = result.autologin;
    refused.external_pki = result.external_pki;
    evaluation.result = refused;
    return evaluation;
  };
  if (config.compression_mode != "no" && config.compression_mode != "yes" &&
      config.compression_mode != "asym") {
    return refuse(kInvalidOption, "compression mode must be no, yes or asym");
  }
  if (config.proto_version_override != 0 && config.proto_version_override != 4 &&
      config.proto_version_override != 6) {
    return refuse(kInvalidOption, "protocol version override must be 4 or 6");
  }
  if (profile->remote_host.empty()) return refuse(kStatusInvalidConfig, "no remote");
  if (profile->proto == "udp6" || config.proto_version_override == 6) {
    return refuse(kStatusInvalidConfig, "only UDP over IPv4 is supported");
  }
  if (!platform::ParseIpv4Address(profile->remote_host, evaluation.remote.address)) {
    return refuse(kStatusInvalidConfig,
                  "remote must be a dotted IPv4 address (host names are not resolved)");
  }
  evaluation.remote.port = profile->remote_port;
  // Tested ahead of the key block, so a profile that relies on an external key gets this reason
  // rather than "no <key> block".
  if (profile->external_key) return refuse(kStatusInvalidConfig, "external keys are not supported");
  if (profile->ca_pem.empty()) return refuse(kStatusInvalidConfig, "no <ca> block");
  if (profile->cert_pem.empty()) return refuse(kStatusInvalidConfig, "no <cert> block");
  if (profile->key_pem.empty()) return refuse(kStatusInvalidConfig, "no <key> block");
  if (profile->tls_crypt_v2_key_pem.empty()) {
    return refuse(kInvalidCrypto, "a <tls-crypt-v2> block is required");
  }
  if (UsableCiphers(*profile).empty()) {
    return refuse(kInvalidCrypto, "none of the data ciphers is supported");
  }
  // Loading the material once here turns a bad certificate or key into an evaluation error.
  ControlError control_error;
  // The session made here is a temporary and is dropped at once; nothing has been sent.
  if (!ControlSession::Create(MakeControlSessionConfig(*profile), control_error)) {
    return refuse(kStatusInvalidConfig, control_error.text);
  }
  evaluation.result = result;
  // The profile is handed over only after the last check, which keeps it empty in every refused
  // evaluation.
  evaluation.profile = std::move(profile);
  return evaluation;
}

}  // namespace kivovpn::ovpn
