// The French texts the controller shows on its own (settings saves, start-up, the runtime's state,
// the outcome of a disconnect or of a failed connect, and the update install). They are the
// catalogue's keys: the pages translate them when shown.
#pragma once

namespace kivovpn::app {

// Settings saves.
inline constexpr char kThemeSaveFailedText[] =
    "Le thème n’a pas pu être enregistré sur cet ordinateur.";
// The exact characters form the key, including the typographic apostrophe and the final full stop.
// Retyping it with a straight apostrophe makes another key, which no longer matches the
// catalogue's entry.
inline constexpr char kLanguageSaveFailedText[] =
    "La langue n’a pas pu être enregistrée sur cet ordinateur.";
inline constexpr char kProtocolSaveFailedText[] =
    "Le protocole VPN n’a pas pu être enregistré sur cet ordinateur.";
// A refusal made before any change, whereas kProtocolSaveFailedText tells of a choice that could
// not be stored.
inline constexpr char kDisconnectBeforeProtocolChangeText[] =
    "Déconnectez-vous avant de modifier le protocole VPN.";
inline constexpr char kSecuritySaveFailedText[] =
    "Les réglages de sécurité n’ont pas pu être enregistrés.";
inline constexpr char kAutoConnectSaveFailedText[] =
    "La connexion automatique n’a pas pu être enregistrée.";
inline constexpr char kNotificationsSaveFailedText[] =
    "La préférence de notification n’a pas pu être enregistrée.";
// Says "modifié" where its neighbours say "enregistré": what failed is the change to the launch
// with Windows, not the saving of a preference.
inline constexpr char kLaunchWithWindowsFailedText[] =
    "Le lancement avec Windows n’a pas pu être modifié.";

// Start-up.
inline constexpr char kUnreadableSecuritySettingsText[] =
    "Les réglages de sécurité enregistrés sont illisibles. Les protections par défaut restent "
    "activées.";

// The runtime's state and the outcome of a failed disconnect.
inline constexpr char kRuntimeOwnedByAnotherUserText[] =
    "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
    "continuer.";
// Doubts only that the protection is complete. kProtectionStateUnconfirmedText leaves out
// "complet" and so doubts the state as a whole; neither tells the user that traffic is blocked.
inline constexpr char kProtectionNotFullyConfirmedText[] =
    "L’état complet de la protection réseau ne peut pas être confirmé. Déconnectez-vous avant de "
    "réessayer.";
// Warns that some traffic may still pass, so it cannot stand in for a kill switch text, which
// promises a full block.
inline constexpr char kPartialProtectionText[] =
    "Le VPN est interrompu. Des protections partielles restent actives, mais le trafic réseau "
    "n’est pas entièrement bloqué.";
inline constexpr char kProtectionStateUnconfirmedText[] =
    "L’état de la protection réseau ne peut pas être confirmé. Déconnectez-vous avant de "
    "réessayer.";
// Promises that traffic is still blocked, so it fits only a block known to be in place.
// kTunnelLostText is the same first sentence without that promise.
inline constexpr char kConnectionInterruptedKillSwitchText[] =
    "La connexion VPN s’est interrompue. Le kill switch bloque toujours le trafic réseau.";
// States as a fact that the tunnel is up. When that is not known, kDisconnectUnconfirmedText is
// the one that claims no more than the doubt.
inline constexpr char kTunnelStillActiveText[] =
    "Le tunnel VPN est toujours actif. Réessayez la déconnexion.";
inline constexpr char kDisconnectUnconfirmedText[] =
    "La déconnexion VPN n’a pas pu être confirmée. Réessayez la déconnexion.";
// Here the remaining obstacle is the block and not the tunnel: the user has no network until a
// disconnect succeeds.
inline constexpr char kKillSwitchStillBlockingText[] =
    "Le kill switch bloque toujours le trafic réseau. Réessayez la déconnexion.";

inline constexpr char kOpenVpnCleanupUnconfirmedText[] =
    "Le nettoyage du tunnel OpenVPN n’a pas pu être confirmé. Réessayez la déconnexion.";

// A failed connect whose protection was kept.
inline constexpr char kConnectFailedKillSwitchText[] =
    "La connexion VPN a échoué. Le kill switch bloque toujours le trafic réseau.";
// This text and the next two open with the same sentence on the unresolved server name and differ
// in the protection left: blocked here, then unconfirmed, then partial. Keep the three openings
// alike when one is reworded.
inline constexpr char kEndpointResolutionKillSwitchText[] =
    "Le nom du serveur WireGuard n’a pas pu être résolu. Le kill switch bloque toujours le trafic "
    "réseau. Réessayez lorsque le réseau est disponible.";
// Asks for a disconnect before another try, where the blocked variant only asks the user to wait
// for the network.
inline constexpr char kEndpointResolutionUnconfirmedText[] =
    "Le nom du serveur WireGuard n’a pas pu être résolu. L’état complet de la protection réseau ne "
    "peut pas être confirmé. Déconnectez-vous avant de réessayer.";
inline constexpr char kEndpointResolutionPartialText[] =
    "Le nom du serveur WireGuard n’a pas pu être résolu. Des protections partielles restent "
    "actives, mais le trafic réseau n’est pas entièrement bloqué.";

// The install of a prepared update.
inline constexpr char kFinishVpnOperationBeforeUpdateText[] =
    "Terminez l’opération VPN en cours avant de mettre à jour.";
// Closing the application is what completes the portable update. In kCloseForInstallerText the
// installer is already open and waits for the application to close.
inline constexpr char kCloseToFinishPortableUpdateText[] =
    "Fermez KivoVPN pour terminer la mise à jour.";
inline constexpr char kCloseForInstallerText[] =
    "L’installateur est ouvert. Fermez KivoVPN pour continuer.";

// The connection commands' refusals and failures.
inline constexpr char kLocationIncompatibleText[] =
    "Cet emplacement n’est pas compatible avec le protocole choisi. Sélectionnez un autre "
    "emplacement.";
// For a location that was chosen and has since gone. kNoCompatibleLocationText says that no
// location suits the protocol, and kChooseLocationText that none has been picked.
inline constexpr char kSelectedLocationUnavailableText[] =
    "Le serveur choisi n’est plus disponible. Sélectionnez un autre emplacement.";
inline constexpr char kNoCompatibleLocationText[] =
    "Aucun emplacement compatible n’est disponible pour ce protocole.";
// "Se connecter" means both signing in and connecting the VPN, and this sentence uses both senses.
// The words "à votre compte" tell them apart, so a translation needs two different verbs.
inline constexpr char kSignInBeforeConnectingText[] =
    "Connectez-vous à votre compte avant de vous connecter.";
inline constexpr char kChooseLocationText[] = "Choisissez un emplacement avant de vous connecter.";
// The reverse of kNoCompatibleLocationText: the location is given and no protocol suits it.
inline constexpr char kNoCompatibleProtocolText[] =
    "Aucun protocole compatible n’est disponible sur cet emplacement.";
// The ellipsis is a single character, not three full stops. kMigrationStartingText lacks "en
// cours" and is therefore a separate key.
inline constexpr char kLocationChangeInProgressText[] = "Changement de serveur en cours…";
// "Pas encore" holds out OpenVPN for later, which kProtocolNotOnLocationText does not do for the
// protocol it leaves unnamed.
inline constexpr char kOpenVpnNotOnLocationText[] =
    "OpenVPN n’est pas encore disponible sur cet emplacement.";
inline constexpr char kProtocolNotOnLocationText[] =
    "Ce protocole n’est pas disponible sur cet emplacement.";
// The remedy is to reopen the application and accept the Windows prompt; trying again in the same
// session is not suggested.
inline constexpr char kOpenVpnComponentUnavailableText[] =
    "Le composant OpenVPN intégré n’a pas pu être préparé sur cet ordinateur. Fermez puis rouvrez "
    "KivoVPN et acceptez la demande Windows.";
// Not a failure: the preparation goes on while traffic stays blocked, until a connection or an
// explicit disconnect. kMigrationContinuesKillSwitchText says the same of a server change.
inline constexpr char kOpenVpnPreparationContinuesText[] =
    "La préparation OpenVPN continue. Le kill switch bloque le trafic jusqu’à la connexion ou une "
    "déconnexion explicite.";
inline constexpr char kOpenVpnTunnelNotStartedText[] = "Le tunnel OpenVPN n’a pas pu être démarré.";
// The last resort for an error that has no text of its own, hence the pointer to the local log.
inline constexpr char kWireGuardUnidentifiedErrorText[] =
    "Une erreur WireGuard non identifiée est survenue. Consultez le journal de diagnostic local.";
// The kill switch itself could not be set up, so the text makes no promise that traffic is
// blocked.
inline constexpr char kKillSwitchPreparationFailedText[] =
    "Windows n’a pas pu préparer le kill switch avant la connexion VPN.";

// The WireGuard identity reset.
inline constexpr char kSelectWireGuardText[] =
    "Sélectionnez WireGuard pour renouveler une identité WireGuard.";
inline constexpr char kIdentityResetFailedText[] =
    "L’identité VPN de cet appareil n’a pas pu être réinitialisée.";

// Locations.
inline constexpr char kSelectedLocationSaveFailedText[] =
    "Le serveur choisi n’a pas pu être enregistré sur cet ordinateur.";
inline constexpr char kFavoriteSaveFailedText[] =
    "Ce favori n’a pas pu être enregistré sur cet ordinateur.";

// Location migration.
inline constexpr char kLocationChangeFailedText[] =
    "Le changement de serveur n’a pas pu être effectué.";
// The destination could not be stored; in kMigrationDestinationUnconfirmedText it cannot be
// confirmed.
inline constexpr char kDestinationNotSavedText[] = "La destination n’a pas pu être enregistrée.";
// A bare statement without advice, unlike kTunnelStillActiveText, which asks for another
// disconnect.
inline constexpr char kTunnelStillUpText[] = "Le tunnel est toujours actif.";
inline constexpr char kMigrationStartingText[] = "Changement de serveur…";
inline constexpr char kMigrationStartFailedText[] =
    "Le changement de serveur n’a pas pu être démarré. Réessayez plus tard.";
// The change has started, so this must not read as a failure to start, which is
// kMigrationStartFailedText. Only the local record for resuming is missing, which is why the user
// is asked to leave the application open.
inline constexpr char kMigrationMarkerUnsavedText[] =
    "Le changement a bien démarré, mais sa reprise locale n’a pas pu être enregistrée. Laissez "
    "l’application ouverte jusqu’à la fin.";
inline constexpr char kMigrationContinuesKillSwitchText[] =
    "Le changement de serveur continue. Le kill switch bloque le trafic jusqu’à la reconnexion ou "
    "une déconnexion explicite.";
// The trailing space belongs to the text, since a location name follows it directly: with "Paris"
// it reads "Retrait de l’accès à Paris". Trimming it would join the words and change the key.
inline constexpr char kMigrationDrainingPrefix[] = "Retrait de l’accès à ";
inline constexpr char kMigrationActivatingPrefix[] = "Activation sur ";
// A phrase and not a sentence: lower case, with its article and no full stop, so that it can
// follow a prefix, as in "Activation sur le serveur VPN".
inline constexpr char kUnnamedLocationText[] = "le serveur VPN";
inline constexpr char kMigrationBlockedText[] =
    "Le changement de serveur nécessite une intervention. Réessayez plus tard ou contactez "
    "l’assistance.";
// The change is still going on and can be taken up at a later launch, unlike
// kMigrationBlockedText, which says that someone must step in.
inline constexpr char kMigrationAbandonedText[] =
    "Le changement de serveur continue. Ouvrez l’application plus tard pour le reprendre.";
// Only the view of the progress is lost; the text does not say that the change failed.
inline constexpr char kMigrationProgressUnavailableText[] =
    "La progression du changement de serveur est momentanément indisponible.";
inline constexpr char kMigrationDestinationUnconfirmedText[] =
    "La destination ne peut pas être confirmée.";
// The server has changed but the VPN is not up, so the user is invited to connect.
inline constexpr char kMigrationFinishedText[] =
    "Serveur modifié. Vous pouvez maintenant vous connecter.";
// Promises an automatic retry and asks nothing of the user, so it is true only where a retry will
// follow.
inline constexpr char kMigrationConfirmationFailedText[] =
    "Le serveur est prêt, mais sa confirmation locale a échoué. La reprise sera retentée "
    "automatiquement.";
inline constexpr char kSessionExpiredText[] = "Votre session a expiré. Connectez-vous de nouveau.";
// The change is known to be pending but its identifier is not yet at hand, so resuming has to wait
// for it.
inline constexpr char kMigrationPendingElsewhereText[] =
    "Un changement de serveur est déjà en cours pour cet appareil. Il sera repris ici dès que son "
    "identifiant est disponible.";
inline constexpr char kMigrationTargetNotPreparedText[] =
    "Le serveur cible ne peut pas être préparé pour le moment. Réessayez plus tard ou contactez "
    "l’assistance.";
// Assures the user that the device has not moved. kMigrationTargetNotPreparedText gives no such
// assurance and is the choice when that is not known.
inline constexpr char kMigrationTargetUnavailableText[] =
    "Le serveur cible est momentanément indisponible. Votre appareil reste sur son emplacement "
    "actuel.";
// Final for this attempt, so it asks for a refresh of the locations.
// kMigrationTemporarilyUnavailableText only asks the user to wait.
inline constexpr char kMigrationCannotContinueText[] =
    "Le changement de serveur ne peut pas être poursuivi. Actualisez les emplacements puis "
    "réessayez.";
inline constexpr char kMigrationTemporarilyUnavailableText[] =
    "Le changement de serveur est momentanément indisponible. Réessayez plus tard.";
inline constexpr char kMigrationResumeLaterText[] =
    "Le changement de serveur sera repris lorsque la connexion sera disponible.";
inline constexpr char kDeviceLocationUncheckedText[] =
    "Impossible de vérifier l’emplacement de cet appareil.";
inline constexpr char kMigrationRetryShortlyText[] =
    "Le changement de serveur est en cours. Réessayez dans quelques instants.";

// Devices and subscription.
inline constexpr char kDeviceListUnavailableText[] =
    "La liste de vos appareils ne peut pas être chargée pour le moment.";
inline constexpr char kSignInToManageDevicesText[] =
    "Connectez-vous à votre compte pour gérer vos appareils.";
// The access is already withdrawn and only the local clean-up is unfinished.
// kDeviceRevocationFailedText is the opposite case, where the device was not removed.
inline constexpr char kDeviceRevokedCleanupIncompleteText[] =
    "L’accès VPN a été retiré, mais le nettoyage local n’a pas pu être terminé.";
inline constexpr char kDeviceRevocationFailedText[] =
    "Cet appareil n’a pas pu être retiré. Vérifiez votre connexion puis réessayez.";
inline constexpr char kSubscriptionUnavailableText[] =
    "Les informations de votre abonnement ne peuvent pas être chargées pour le moment. Réessayez.";
inline constexpr char kVpnStateUnconfirmedRetryText[] =
    "L’état du VPN ne peut pas être confirmé pour le moment. Réessayez dans quelques instants.";

// The OpenVPN certificate renewal.
inline constexpr char kSignInBeforeRenewalText[] =
    "Connectez-vous avant de renouveler le profil OpenVPN.";
inline constexpr char kOpenVpnSignerUnavailableText[] =
    "Le composant OpenVPN sécurisé n’est pas disponible.";
inline constexpr char kOpenVpnRenewalFailedText[] = "Le profil OpenVPN n’a pas pu être renouvelé.";
// Adds to kOpenVpnRenewalFailedText that traffic is still blocked, so it needs a block that is in
// place.
inline constexpr char kOpenVpnRenewalKillSwitchText[] =
    "Le renouvellement OpenVPN a échoué. Le kill switch bloque toujours le trafic réseau.";

// Saved session.
inline constexpr char kUnreadableSavedSessionText[] =
    "Votre session enregistrée ne peut pas être lue. Réessayez la vérification.";

// Sign-in and sign-out.
inline constexpr char kDisconnectBeforeSignInText[] =
    "Déconnectez le VPN avant de vous connecter à votre compte.";
// The request ran out of time; kBrowserGrantInvalidText also covers one that was already used.
inline constexpr char kBrowserAuthTimeoutText[] =
    "La demande de connexion a expiré. Ouvrez à nouveau le navigateur depuis KivoVPN.";
inline constexpr char kBrowserAuthDeniedText[] = "La connexion a été annulée dans le navigateur.";
inline constexpr char kBrowserLaunchFailedText[] =
    "Le navigateur n’a pas pu être ouvert. Vérifiez votre navigateur par défaut puis réessayez.";
// Offers the password as a second way in, because the browser's answer cannot reach this device.
inline constexpr char kBrowserCallbackUnavailableText[] =
    "KivoVPN ne peut pas recevoir la connexion du navigateur sur cet appareil. Réessayez ou "
    "utilisez votre adresse e-mail et votre mot de passe.";
inline constexpr char kBrowserResponseInvalidText[] =
    "La réponse de connexion du navigateur est invalide. Recommencez depuis KivoVPN.";
inline constexpr char kBrowserGrantInvalidText[] =
    "Cette demande de connexion a expiré ou a déjà été utilisée. Recommencez depuis KivoVPN.";
inline constexpr char kBrowserSignInUnavailableText[] =
    "La connexion par navigateur est momentanément indisponible. Utilisez votre adresse e-mail et "
    "votre mot de passe, ou réessayez plus tard.";
inline constexpr char kBrowserLoginRequiredText[] =
    "Reconnectez-vous à votre compte dans le navigateur, puis réessayez depuis KivoVPN.";
// Points at the address and password. An unreachable or unavailable service has its own texts
// below, so that the user does not retype credentials that may be right.
inline constexpr char kInvalidCredentialsText[] =
    "La connexion au compte a échoué. Vérifiez votre adresse e-mail et votre mot de passe.";
inline constexpr char kTooManySignInAttemptsText[] =
    "Trop de tentatives de connexion. Réessayez dans quelques instants.";
inline constexpr char kSignInNotFinalizedText[] =
    "Impossible de finaliser la connexion à ce compte. Réessayez.";
// The credentials were accepted and only the account's details are missing, so the text must not
// cast doubt on the password.
inline constexpr char kSignInAcceptedProfileUnavailableText[] =
    "Votre connexion a été acceptée, mais les informations du compte ne peuvent pas être chargées "
    "pour le moment. Réessayez plus tard.";
inline constexpr char kSignInServiceUnreachableText[] =
    "Impossible de joindre le service de connexion. Vérifiez votre connexion Internet puis "
    "réessayez.";
inline constexpr char kSignInServiceUnavailableText[] =
    "Le service de connexion est momentanément indisponible. Réessayez plus tard.";
inline constexpr char kSecureIdentityUnpreparedText[] =
    "Impossible de préparer l’identité VPN sécurisée de cet appareil.";
// Says "déconnexion du compte" in full, because "la déconnexion" alone means the VPN in the texts
// above.
inline constexpr char kSavedSessionNotErasedText[] =
    "La session enregistrée n’a pas pu être effacée. Réessayez la déconnexion du compte.";

// Automatic reconnect and tunnel health.
inline constexpr char kTunnelLostText[] = "La connexion VPN s’est interrompue.";
inline constexpr char kTunnelUnconfirmedByHealthCheckText[] =
    "L’état du tunnel VPN ne peut plus être confirmé. Réessayez la déconnexion ou attendez sa "
    "vérification.";
// Without the local configuration a retry alone is not enough, so the user is told to disconnect
// first.
inline constexpr char kResumeConfigurationUnavailableText[] =
    "La configuration locale de reprise est indisponible. Le kill switch bloque toujours le trafic "
    "réseau. Déconnectez-vous avant de réessayer.";
inline constexpr char kAutomaticReconnectFailedKillSwitchText[] =
    "La reconnexion automatique a échoué. Le kill switch bloque toujours le trafic réseau.";
// Says nothing about traffic, unlike kAutomaticReconnectFailedKillSwitchText, and so suits an end
// where no block is confirmed.
inline constexpr char kAutomaticReconnectIncompleteText[] =
    "La reconnexion automatique n’a pas pu être terminée. Réessayez.";

// Tray and notifications: the menu, its status label and the balloons.
inline constexpr char kTrayOpenText[] = "Ouvrir KivoVPN";
inline constexpr char kTrayRetryText[] = "Réessayer";
inline constexpr char kTrayDisconnectText[] = "Déconnecter";
inline constexpr char kTrayQuickConnectText[] = "Connexion rapide";
// This is the account sign-in; connecting the VPN from the menu is kTrayQuickConnectText.
inline constexpr char kTraySignInText[] = "Se connecter";
inline constexpr char kTrayLocationsText[] = "Choisir un emplacement";
inline constexpr char kTraySettingsText[] = "Réglages";
inline constexpr char kTrayHelpText[] = "Aide";
inline constexpr char kTrayQuitText[] = "Quitter KivoVPN";
inline constexpr char kTrayStatusUnknownText[] = "État VPN inconnu";
inline constexpr char kTrayStatusCheckingText[] = "VPN : vérification en cours";
// Traffic flows without protection here, while kTrayStatusBlockedText means that it does not flow.
// The two labels must stay clearly apart.
inline constexpr char kTrayStatusDisconnectedText[] = "VPN : non protégé";
inline constexpr char kTrayStatusPreparingText[] = "VPN : préparation";
inline constexpr char kTrayStatusConnectingText[] = "VPN : connexion en cours";
inline constexpr char kTrayStatusConnectedText[] = "VPN : protégé";
inline constexpr char kTrayStatusDisconnectingText[] = "VPN : déconnexion en cours";
inline constexpr char kTrayStatusBlockedText[] = "VPN : trafic bloqué";
inline constexpr char kTrayStatusErrorText[] = "VPN : connexion impossible";
inline constexpr char kNotificationConnectedTitle[] = "VPN connecté";
// "{location}" has to be replaced by a name before display, and each translation must keep it
// unchanged. With "Paris" the body reads "Connexion établie sur Paris."
inline constexpr char kNotificationConnectedBody[] = "Connexion établie sur {location}.";
// Carries no placeholder, so it can be shown without a location name.
inline constexpr char kNotificationConnectedFallbackBody[] =
    "Votre connexion VPN est maintenant protégée.";
inline constexpr char kNotificationDisconnectedTitle[] = "VPN déconnecté";
// Speaks of an unexpected loss and would be wrong after a disconnect the user asked for.
inline constexpr char kNotificationDisconnectedBody[] =
    "La connexion VPN s’est interrompue de manière inattendue.";
inline constexpr char kNotificationErrorTitle[] = "Connexion VPN impossible";
// "Établir ou rétablir" covers both a first connection and a reconnect.
inline constexpr char kNotificationErrorBody[] =
    "KivoVPN n’a pas pu établir ou rétablir la protection.";

}  // namespace kivovpn::app
