/*
 * Turns one ConnectionSnapshot into the texts, icons, colour, action and layout choices of the
 * connection page. The functions hold no state between calls: each reads the snapshot afresh, so
 * answers agree when they are asked of the same one. The subscription hero is the rule most of
 * them share: when ShowsSubscriptionRequiredHero is true the issue takes over the panel, the
 * action becomes the account and the lower notice is dropped. The layout functions at the end work
 * from a width and a text scale instead of the snapshot.
 */
#include "app/ui/connection/connection_presentation.h"

#include "app/core/controller_texts.h"

namespace kivovpn::app::ui {
namespace {

// Written as 0xAARRGGBB, all fully opaque; QColor::fromRgba keeps the alpha byte, so a new colour
// needs its leading FF.
constexpr QRgb kGrey = 0xFFB8C4CC;
constexpr QRgb kAmber = 0xFFFFBE70;
constexpr QRgb kGreen = 0xFF66D9AA;
constexpr QRgb kRed = 0xFFFF8C85;
constexpr QRgb kCream = 0xFFF3EFE6;

// The panel needs this much width, times the text scale, to be wide; the strip to put its button
// beside the location.
constexpr double kWidePanelWidth = 700;
constexpr double kWideStripWidth = 620;

QString Text(const std::string& text) { return QString::fromStdString(text); }

// An empty text counts as no text, so it never brings up a notice.
bool HasText(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// A migration is followed and not blocked.
bool MigrationActive(const ConnectionSnapshot& snapshot) {
  return snapshot.migration_status.has_value() &&
         *snapshot.migration_status != LocationMigrationStatus::kBlocked;
}

// An error is enough by itself: the notice also stands when the migration is blocked or there is
// none. A blocked migration without an error shows nothing.
bool ShowsMigrationNotice(const ConnectionSnapshot& snapshot) {
  return MigrationActive(snapshot) || HasText(snapshot.migration_error);
}

}  // namespace

// Compares whole texts. A message with anything added is not matched, and LowerNoticeOf then shows
// it as something to check.
bool IsConnectionProgressMessage(const std::string& message) {
  return message == kOpenVpnPreparationContinuesText ||
         message == kMigrationContinuesKillSwitchText || message == kLocationChangeInProgressText;
}

// Each of these flags puts a more pressing state ahead of the offer. While busy, for example, the
// hero gives way and the same issue appears as a card from LowerNoticeOf.
bool ShowsSubscriptionRequiredHero(const ConnectionSnapshot& snapshot) {
  return snapshot.initialized && !snapshot.runtime_verification_failed &&
         !snapshot.runtime_owned_by_another_user && !snapshot.requires_explicit_disconnect &&
         !snapshot.busy && snapshot.issue.has_value() &&
         snapshot.issue->kind == DeviceEnrollmentIssueKind::kSubscriptionRequired;
}

ConnectionState StatusTableState(VpnStatus status) {
  switch (status) {
    case VpnStatus::kDisconnected:
      return {"Non protégé", "Votre trafic utilise actuellement votre connexion Internet normale.",
              kIconShieldOutline};
    case VpnStatus::kPreparing:
      return {"Préparation de la connexion", "Nous préparons votre connexion sécurisée.",
              kIconRotatingArrows};
    case VpnStatus::kConnecting:
      return {"Connexion en cours", "Nous établissons une connexion sécurisée.",
              kIconRotatingArrows};
    case VpnStatus::kConnected:
      return {"Protégé", "Votre connexion est protégée par KivoVPN.", kIconClosedPadlock};
    case VpnStatus::kDisconnecting:
      return {"Déconnexion en cours", "Nous arrêtons le tunnel VPN en toute sécurité.",
              kIconRotatingArrows};
    case VpnStatus::kBlocked:
      return {"Trafic bloqué", "Internet est bloqué par les protections du VPN.",
              kIconShieldWarning};
    // Leaves the switch for the return below it, which also answers for a value outside the enum.
    // Without a default label, a compiler can warn when a new status has no row.
    case VpnStatus::kError:
      break;
  }
  return {"Connexion impossible",
          "La connexion nécessite votre attention. Consultez le diagnostic.", kIconErrorCircle};
}

// The order matters: a failed verification comes first, even before initialization, because the
// status cannot be relied on then. The status table is read only once initialized; until then the
// panel says that it is checking.
ConnectionState ShownConnectionState(const ConnectionSnapshot& snapshot) {
  if (snapshot.runtime_verification_failed) {
    return {"État VPN inconnu",
            "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification.",
            kIconQuestionMark};
  }
  if (ShowsSubscriptionRequiredHero(snapshot)) {
    return {Text(snapshot.issue->title), Text(snapshot.issue->message), kIconPremiumBadge};
  }
  if (snapshot.initialized) return StatusTableState(snapshot.status);
  return {"Vérification de la protection…",
          "KivoVPN vérifie le tunnel et le kill switch avant d’afficher votre état réseau.",
          kIconShieldOutline};
}

// Grey until initialized, whatever the status says. The hero's amber goes before the status, so a
// disconnected user who needs a subscription gets amber and not cream.
QColor StatusColour(const ConnectionSnapshot& snapshot) {
  if (!snapshot.initialized) return QColor::fromRgba(kGrey);
  if (ShowsSubscriptionRequiredHero(snapshot)) return QColor::fromRgba(kAmber);
  switch (snapshot.status) {
    case VpnStatus::kConnected:
      return QColor::fromRgba(kGreen);
    case VpnStatus::kBlocked:
      return QColor::fromRgba(kAmber);
    case VpnStatus::kError:
      return QColor::fromRgba(kRed);
    default:
      return QColor::fromRgba(kCream);
  }
}

bool ConnectionActionsEnabled(const ConnectionSnapshot& snapshot) {
  return snapshot.initialized && !snapshot.runtime_owned_by_another_user;
}

PrimaryAction PrimaryActionOf(const ConnectionSnapshot& snapshot) {
  PrimaryAction action;
  // Being busy blocks only this action; ConnectionActionsEnabled stays true then.
  action.enabled = ConnectionActionsEnabled(snapshot) && !snapshot.busy;
  const bool hero = ShowsSubscriptionRequiredHero(snapshot);
  if (snapshot.runtime_verification_failed) {
    action.label = "Réessayer";
    action.icon = kIconRefresh;
  } else if (hero) {
    action.label = "Mon compte";
    action.icon = kIconAccountCircle;
  } else if (snapshot.requires_explicit_disconnect) {
    // The label alone tells this case apart: the request chosen below is kQuickConnect, the same
    // as for "Connexion rapide".
    action.label = "Déconnecter";
    action.icon = kIconOpenPadlock;
  } else if (snapshot.saved_session_verification_pending) {
    action.label = "Réessayer";
    action.icon = kIconRefresh;
  } else {
    action.label = "Connexion rapide";
    action.icon = kIconPower;
  }
  // What runs has its own order: the hero's account first, then the connection request's rules.
  if (hero) {
    action.request = ConnectionRequest::kOpenAccount;
  } else if (snapshot.runtime_verification_failed) {
    action.request = ConnectionRequest::kRetryRuntimeVerification;
  } else if (snapshot.requires_explicit_disconnect) {
    action.request = ConnectionRequest::kQuickConnect;
  } else if (snapshot.saved_session_verification_pending) {
    // Comes before the sign-in test, so a session still waiting to be verified is retried instead
    // of asking the user to sign in again.
    action.request = ConnectionRequest::kRetrySavedSessionVerification;
  } else if (!snapshot.signed_in) {
    // A signed-out user still reads "Connexion rapide"; only the request differs.
    action.request = ConnectionRequest::kSignIn;
  } else {
    action.request = ConnectionRequest::kQuickConnect;
  }
  return action;
}

bool CompactPanel(const ConnectionSnapshot& snapshot) {
  // Tested before the hero because the server-change notice can stand under the hero too. The
  // hero's own issue is shown inside the panel and must not count as a notice.
  if (ShowsMigrationNotice(snapshot)) return true;
  if (ShowsSubscriptionRequiredHero(snapshot)) return false;
  return snapshot.issue.has_value() || HasText(snapshot.message);
}

bool ShowsSubtitle(const ConnectionSnapshot& snapshot) {
  return snapshot.initialized && !ShowsSubscriptionRequiredHero(snapshot) &&
         snapshot.status == VpnStatus::kDisconnected;
}

MigrationNotice MigrationNoticeOf(const ConnectionSnapshot& snapshot) {
  MigrationNotice notice;
  if (!ShowsMigrationNotice(snapshot)) return notice;
  notice.shown = true;
  notice.active = MigrationActive(snapshot);
  notice.icon = notice.active ? kIconRotatingArrows : kIconInformation;
  notice.title = notice.active ? "Changement de serveur…" : "Changement de serveur";
  // The progress text wins over the error, and the fixed sentence covers a migration that has
  // neither.
  if (HasText(snapshot.migration_message)) {
    notice.message = ShownProgressText(*snapshot.migration_message);
  } else if (HasText(snapshot.migration_error)) {
    notice.message = Text(*snapshot.migration_error);
  } else {
    notice.message = "Le changement de serveur est en cours.";
  }
  // Needs both a migration and an error. A blocked migration with an error shows the inactive
  // title and offers the refresh; an error without a migration shows the notice but no refresh.
  // While busy the refresh stays offered but disabled.
  notice.refresh_offered =
      snapshot.migration_status.has_value() && HasText(snapshot.migration_error);
  notice.refresh_enabled = notice.refresh_offered && !snapshot.busy;
  return notice;
}

LowerNotice LowerNoticeOf(const ConnectionSnapshot& snapshot) {
  LowerNotice notice;
  if (ShowsSubscriptionRequiredHero(snapshot)) return notice;
  // The issue wins over any message. The card leaves icon and action empty.
  if (snapshot.issue) {
    notice.kind = LowerNoticeKind::kIssueCard;
    notice.title = Text(snapshot.issue->title);
    notice.text = Text(snapshot.issue->message);
    return notice;
  }
  // A message that repeats the server change's text or error is dropped here, so it does not stand
  // in both notices. An unset optional never equals the message, which has text at this point.
  if (!HasText(snapshot.message) || snapshot.message == snapshot.migration_message ||
      snapshot.message == snapshot.migration_error) {
    return notice;
  }
  const std::string& message = *snapshot.message;
  if (IsConnectionProgressMessage(message)) {
    notice.kind = LowerNoticeKind::kProgress;
    notice.icon = kIconInformation;
    notice.title = "Information";
    // While traffic is blocked, one fixed sentence replaces whichever progress text came, to say
    // that Internet stays cut off.
    notice.text = snapshot.status == VpnStatus::kBlocked
                      ? QString(
                            "La préparation continue. Internet reste bloqué jusqu’à la "
                            "connexion ou à l’arrêt des protections.")
                      : ShownProgressText(message);
    return notice;
  }
  notice.kind = LowerNoticeKind::kAttention;
  notice.icon = kIconErrorCircle;
  notice.title = "À vérifier";
  notice.text = ShownProgressText(message);
  // The error number belongs to the failed verification, so it is not attached to other messages.
  // It can still be unset here.
  if (snapshot.runtime_verification_failed) notice.windows_error = snapshot.runtime_windows_error;
  notice.action = "Diagnostic";
  return notice;
}

SummaryLocation SummaryLocationOf(const ConnectionSnapshot& snapshot) {
  const bool connected = snapshot.status == VpnStatus::kConnected;
  // While connected only the tunnel's location counts. If it is unset the strip says so and does
  // not fall back to the selected location, which may not be where the tunnel ends. Both branches
  // are members of the snapshot, so the reference binds without a copy.
  const std::optional<Location>& location =
      connected ? snapshot.tunnel_location : snapshot.selected_location;
  if (location) return {Text(location->display_name), false, Text(location->country_code)};
  return {
      connected ? "Emplacement du tunnel non confirmé" : "Aucun emplacement disponible", true, {}};
}

// Names the protocol in use while connected, when it is known, and otherwise the one set for
// connections.
QString ProtocolName(const ConnectionSnapshot& snapshot) {
  const VpnProtocol protocol =
      snapshot.status == VpnStatus::kConnected && snapshot.connected_protocol
          ? *snapshot.connected_protocol
          : snapshot.connection_protocol;
  return protocol == VpnProtocol::kOpenVpn ? QStringLiteral("OpenVPN")
                                           : QStringLiteral("WireGuard");
}

bool ShowsDuration(const ConnectionSnapshot& snapshot) {
  return snapshot.status == VpnStatus::kConnected && snapshot.connected_at_set;
}

QString ShownProgressText(const std::string& text) {
  // Built once, on the first call, from the core's own prefixes, so the comparison follows any
  // change to them. A text that names a real location does not match and passes through.
  static const std::string kUnnamedDraining =
      std::string(kMigrationDrainingPrefix) + kUnnamedLocationText + "…";
  static const std::string kUnnamedActivating =
      std::string(kMigrationActivatingPrefix) + kUnnamedLocationText + "…";
  if (text == kUnnamedDraining || text == kUnnamedActivating) {
    return QString::fromUtf8(kLocationChangeInProgressText);
  }
  return Text(text);
}

QString FormatDuration(std::chrono::milliseconds duration) {
  // Drops the part of a second and turns a negative duration into 0. For example 3,725,900 ms
  // gives 3725 s, then 1 h, 62 % 60 = 2 min and 5 s: "1:02:05". 59,999 ms gives "00:59".
  const int64_t seconds_in_all = std::max<int64_t>(0, duration.count() / 1000);
  const int64_t hours = seconds_in_all / 3600;
  const int64_t minutes = seconds_in_all / 60 % 60;
  const int64_t seconds = seconds_in_all % 60;
  const auto two = [](int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QChar('0')); };
  if (hours == 0) return two(minutes) + ':' + two(seconds);
  return QString::number(hours) + ':' + two(minutes) + ':' + two(seconds);
}

PanelArrangement PanelArrangementAt(bool compact, double width, double text_scale) {
  // Larger text raises the limit and smaller text never lowers it: 1050 at scale 1.5, still 700 at
  // 0.8. A width equal to the limit is wide. `compact` only matters once the panel is wide.
  if (width < kWidePanelWidth * std::max(1.0, text_scale)) return PanelArrangement::kNarrow;
  return compact ? PanelArrangement::kWideWithActionColumn
                 : PanelArrangement::kWideWithIllustration;
}

int TitlePointSize(bool compact, bool wide) {
  // A compact panel keeps this size at either width.
  if (compact) return 30;
  return wide ? 38 : 32;
}

bool SummaryButtonBeside(double width, double text_scale) {
  // Same scaling as the panel: at scale 1.25 the strip needs 775.
  return width >= kWideStripWidth * std::max(1.0, text_scale);
}

}  // namespace kivovpn::app::ui
