// The names the service manager knows this product's services by: the installed service and the
// WireGuard tunnel service. Shared by the service, which registers them, and the client, which only
// looks them up.
#pragma once

#include <string_view>

namespace kivovpn::runtime {

inline constexpr std::string_view kServiceName = "KivoVPNService";
inline constexpr std::string_view kTunnelServiceName = "WireGuardTunnel$KivoVPN";
// The machine-wide lock that installation and a portable runtime's hand-off both take, so the two
// never overlap.
inline constexpr std::string_view kPortableHandoffMutexName = "KivoVPN-Service-PortableHandoff-v1";

}  // namespace kivovpn::runtime
