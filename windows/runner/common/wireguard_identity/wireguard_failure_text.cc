/*
 * Turns a failure code into a fixed identifier and a French message for the user, through one
 * switch without state or failure of its own.
 */
#include "windows/runner/common/wireguard_identity/wireguard_failure_text.h"

namespace kivovpn::wireguard {

// Both views point at string literals, which live as long as the program, so the result may be
// kept and copied freely.
WireGuardFailureText DescribeWireGuardFailure(WireGuardFailureCode code) {
  switch (code) {
    case WireGuardFailureCode::kRuntimeUnavailable:
      return {"runtime_unavailable",
              "L’installation de KivoVPN est incomplète. Réinstallez l’application."};
    case WireGuardFailureCode::kInvalidConfiguration:
      return {"invalid_configuration", "La configuration reçue du service VPN est invalide."};
    case WireGuardFailureCode::kKeyUnavailable:
      return {"key_unavailable", "L’identité sécurisée de cet appareil ne peut pas être utilisée."};
    case WireGuardFailureCode::kStorageFailure:
      return {"storage_failure", "KivoVPN ne peut pas préparer la configuration sécurisée."};
    case WireGuardFailureCode::kPermissionDenied:
      return {"permission_denied", "Windows doit autoriser KivoVPN à configurer le tunnel VPN."};
    case WireGuardFailureCode::kNetworkProtectionFailed:
      return {"network_protection_failed",
              "Windows n’a pas pu activer la protection contre les fuites réseau."};
    case WireGuardFailureCode::kTunnelHandshakeTimeout:
      return {"tunnel_handshake_timeout",
              "Le serveur VPN n’a pas confirmé la connexion sécurisée."};
    case WireGuardFailureCode::kEndpointResolutionFailed:
      return {"endpoint_resolution_failed",
              "Le nom du serveur WireGuard n’a pas pu être résolu. Réessayez lorsque le réseau est "
              "disponible."};
    // kNone lands here too, so a caller must test for success before asking for a text. An
    // enumerator added without a case of its own would also be reported as a tunnel failure.
    default:
      return {"tunnel_failure", "Le tunnel VPN n’a pas pu être démarré."};
  }
}

}  // namespace kivovpn::wireguard
