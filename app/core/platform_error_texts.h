// The texts the controller shows for a failed WireGuard or OpenVPN channel call and for a runtime
// check that could not be made. French source texts: the pages translate them when shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

// Texts several of the controller's tables share.
inline constexpr char kProtectedStorageUnusableText[] =
    "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez.";
inline constexpr char kLocalVpnServiceUnavailableText[] =
    "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";
inline constexpr char kInstallationRequiredText[] =
    "Installez KivoVPN dans un dossier protégé pour activer le VPN.";
inline constexpr char kWireGuardPermissionDeniedText[] =
    "Windows n’a pas autorisé l’opération WireGuard demandée.";
inline constexpr char kRuntimeDetectionFailedText[] =
    "Windows n’a pas permis de vérifier l’installation de KivoVPN.";

// The text for a WireGuard channel's error code; an unlisted code has a text of its own.
std::string WireGuardPlatformErrorMessage(std::string_view code);

// The same for the OpenVPN channel.
std::string OpenVpnPlatformErrorMessage(std::string_view code);

// The text for the code of the last failed runtime verification (none has the general text).
std::string RuntimeVerificationFailureMessage(std::optional<std::string_view> code);

}  // namespace kivovpn::app
