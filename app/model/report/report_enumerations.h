// The closed sets of texts a diagnostic report's members may take. The stage names are also
// trace stages, so the trace reader admits them too.
#pragma once

#include <array>
#include <string_view>

namespace kivovpn::app {

// Shared by a snapshot's "phase" and the "stage" of errors and events, so a name added here is
// accepted in all three. The written size matters in each of these arrays: one name too many does
// not compile, but one too few leaves an empty name at the end, which the Enum check would then
// accept as a valid text.
inline constexpr std::array<std::string_view, 30> kReportStages = {"unknown",
                                                                   "startup",
                                                                   "storage",
                                                                   "authentication",
                                                                   "api_request",
                                                                   "api_response",
                                                                   "enrollment",
                                                                   "profile_create",
                                                                   "profile_revoke",
                                                                   "certificate",
                                                                   "certificate_renewal",
                                                                   "driver_check",
                                                                   "service_start",
                                                                   "tunnel_start",
                                                                   "handshake",
                                                                   "adapter_create",
                                                                   "addresses_apply",
                                                                   "routes_apply",
                                                                   "dns_apply",
                                                                   "mtu_apply",
                                                                   "postconditions",
                                                                   "proxy_configuration",
                                                                   "guard_verify",
                                                                   "webrtc_check",
                                                                   "network_check",
                                                                   "disconnect",
                                                                   "cleanup",
                                                                   "recovery",
                                                                   "repair",
                                                                   "completed"};

// Values of the report's required "state". Enum compares whole texts exactly, so "Connected" is
// refused where "connected" passes.
inline constexpr std::array<std::string_view, 8> kReportStates = {
    "unknown",       "disconnected", "connecting", "connected",
    "disconnecting", "error",        "degraded",   "recovering"};

// Values of the report's optional "protocol": leaving the member out, giving null and writing
// "unknown" all pass the schema.
inline constexpr std::array<std::string_view, 3> kReportProtocols = {"unknown", "wireguard",
                                                                     "openvpn"};

// Values of an error's required "domain". The nested "native" object has a "domain" too, but that
// one is checked against kNativeErrorDomains, so "api" is accepted outside and refused inside.
inline constexpr std::array<std::string_view, 8> kErrorDomains = {
    "api", "system", "tunnel", "storage", "protection", "proxy", "client", "unknown"};

// Values of an error's "operation". The member is required and null counts as absent, so an error
// that fits none of the named operations has to say "unknown" rather than leave it out.
inline constexpr std::array<std::string_view, 12> kErrorOperations = {
    "unknown", "startup", "authenticate", "register", "connect", "disconnect",
    "refresh", "probe",   "restore",      "renew",    "update",  "repair"};

// Says which numbering a native error's "code" belongs to. It is required as soon as "native" is
// present, since the same number means different things in, say, errno and winsock.
inline constexpr std::array<std::string_view, 5> kNativeErrorDomains = {
    "win32", "hresult", "winsock", "errno", "unknown"};

// "ui" stands for the screens; the module itself always writes "controller".
inline constexpr std::array<std::string_view, 6> kEventSources = {"app", "native", "controller",
                                                                  "api", "system", "ui"};

// Values of an event's required "event". Each event is validated by itself, so the schema does not
// pair a "begin" with an "end".
inline constexpr std::array<std::string_view, 7> kEventKinds = {
    "begin", "end", "error", "waiting", "retry", "cancelled", "info"};

// Used for a check's "result" and for a repair's "before", "after" and "result". The schema also
// compares repairs with the literal "passed", so renaming that entry here means changing the
// comparison there.
inline constexpr std::array<std::string_view, 4> kOutcomes = {"passed", "failed", "skipped",
                                                              "unknown"};

// Values of a check's required "id". The schema does not ask for distinct ids: a report may list
// up to 64 checks, more than there are names here, so the same id can appear more than once.
inline constexpr std::array<std::string_view, 19> kCheckIds = {"unknown",
                                                               "api_reachability",
                                                               "service_availability",
                                                               "driver_availability",
                                                               "secure_storage",
                                                               "tunnel_configuration",
                                                               "tunnel_connection",
                                                               "handshake",
                                                               "routing",
                                                               "dns",
                                                               "ipv4",
                                                               "ipv6",
                                                               "kill_switch",
                                                               "webrtc",
                                                               "proxy_settings",
                                                               "certificate",
                                                               "cleanup",
                                                               "connectivity",
                                                               "permissions"};

// Values of a repair's required "id". As with checks, ids may repeat within the list, which holds
// up to 32 entries, for example when one repair was tried twice.
inline constexpr std::array<std::string_view, 8> kRepairIds = {
    "restart_service",    "reset_adapter", "reapply_routes",  "reapply_dns",
    "restore_protection", "cleanup",       "refresh_profile", "unknown"};

}  // namespace kivovpn::app
