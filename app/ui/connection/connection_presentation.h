// What the connection page shows and what its one action runs, worked out from a snapshot of the
// controller: the status panel, the summary strip and the two notices. Texts are French source
// texts the page translates; nothing here knows of QML.
#pragma once

#include <QColor>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/model/connection_state_machine.h"
#include "app/model/models.h"

namespace kivovpn::app::ui {

// What the page reads of the controller.
struct ConnectionSnapshot {
  bool initialized = false;
  VpnStatus status = VpnStatus::kDisconnected;
  bool runtime_verification_failed = false;
  std::optional<int64_t> runtime_windows_error;
  bool runtime_owned_by_another_user = false;
  bool requires_explicit_disconnect = false;
  bool busy = false;
  bool saved_session_verification_pending = false;
  bool signed_in = false;
  std::optional<DeviceEnrollmentIssue> issue;
  std::optional<std::string> message;
  std::optional<LocationMigrationStatus> migration_status;
  std::optional<std::string> migration_message;
  std::optional<std::string> migration_error;
  std::optional<Location> tunnel_location;
  std::optional<Location> selected_location;
  // Known only while connected.
  std::optional<VpnProtocol> connected_protocol;
  VpnProtocol connection_protocol = VpnProtocol::kWireGuard;
  bool connected_at_set = false;
};

// Glyph names of the icon font.
inline constexpr char kIconShieldOutline[] = "shield";
inline constexpr char kIconRotatingArrows[] = "sync";
inline constexpr char kIconClosedPadlock[] = "lock";
inline constexpr char kIconOpenPadlock[] = "lock_open";
inline constexpr char kIconShieldWarning[] = "gpp_maybe";
inline constexpr char kIconErrorCircle[] = "error";
inline constexpr char kIconQuestionMark[] = "help_outline";
inline constexpr char kIconPremiumBadge[] = "workspace_premium";
inline constexpr char kIconRefresh[] = "refresh";
inline constexpr char kIconAccountCircle[] = "account_circle";
inline constexpr char kIconPower[] = "power_settings_new";
inline constexpr char kIconInformation[] = "info";
inline constexpr char kIconSwap[] = "swap_horiz";

// The status panel's state: title, detail and icon.
struct ConnectionState {
  QString title;
  QString detail;
  QString icon;
  bool operator==(const ConnectionState&) const = default;
};

// What the primary action runs when pressed.
enum class ConnectionRequest {
  kRetryRuntimeVerification,
  kQuickConnect,
  kRetrySavedSessionVerification,
  // Signed out: the sign-in dialog, which connects once signed in.
  kSignIn,
  kOpenAccount,
};

struct PrimaryAction {
  QString label;
  QString icon;
  bool enabled = false;
  ConnectionRequest request = ConnectionRequest::kQuickConnect;
  bool operator==(const PrimaryAction&) const = default;
};

// The server-change notice.
struct MigrationNotice {
  bool shown = false;
  bool active = false;
  QString icon;
  QString title;
  QString message;
  bool refresh_offered = false;
  bool refresh_enabled = false;
  bool operator==(const MigrationNotice&) const = default;
};

// What stands under the server-change notice: nothing, the enrollment issue's card, or the
// message as information (a progress text) or as something to check.
enum class LowerNoticeKind { kNone, kIssueCard, kProgress, kAttention };

struct LowerNotice {
  LowerNoticeKind kind = LowerNoticeKind::kNone;
  QString icon;
  QString title;
  // A source text; for kAttention the Windows error, when known, goes on a second line.
  QString text;
  std::optional<int64_t> windows_error;
  QString action;
  bool operator==(const LowerNotice&) const = default;
};

// The summary strip's location: a country flag when the code is set, else a pin.
struct SummaryLocation {
  QString name;
  // A source text to translate (a fallback) rather than a location's own name.
  bool name_is_text = false;
  QString country_code;
  bool operator==(const SummaryLocation&) const = default;
};

bool IsConnectionProgressMessage(const std::string& message);
bool ShowsSubscriptionRequiredHero(const ConnectionSnapshot& snapshot);
// The status table's row.
ConnectionState StatusTableState(VpnStatus status);
// The state the panel shows, after the rules that take over from the status table.
ConnectionState ShownConnectionState(const ConnectionSnapshot& snapshot);
QColor StatusColour(const ConnectionSnapshot& snapshot);
// Initialized and the runtime not held by another Windows user.
bool ConnectionActionsEnabled(const ConnectionSnapshot& snapshot);
PrimaryAction PrimaryActionOf(const ConnectionSnapshot& snapshot);
// A notice will stand under the panel.
bool CompactPanel(const ConnectionSnapshot& snapshot);
bool ShowsSubtitle(const ConnectionSnapshot& snapshot);
MigrationNotice MigrationNoticeOf(const ConnectionSnapshot& snapshot);
LowerNotice LowerNoticeOf(const ConnectionSnapshot& snapshot);
SummaryLocation SummaryLocationOf(const ConnectionSnapshot& snapshot);
QString ProtocolName(const ConnectionSnapshot& snapshot);
bool ShowsDuration(const ConnectionSnapshot& snapshot);

// A progress text as the page shows it: the core's server-change texts for a location it could
// not name read "Changement de serveur en cours…"; any other text is unchanged.
QString ShownProgressText(const std::string& text);

// MM:SS under an hour, else H:MM:SS with the hours unpadded.
QString FormatDuration(std::chrono::milliseconds duration);

// The panel's arrangement at a width, with `text_scale` the scaled size of 14 points over 14.
enum class PanelArrangement {
  // The illustration on the right.
  kWideWithIllustration,
  // No illustration; the primary action in a column on the right.
  kWideWithActionColumn,
  kNarrow,
};
PanelArrangement PanelArrangementAt(bool compact, double width, double text_scale);
// The title's size in points.
int TitlePointSize(bool compact, bool wide);
// The location button stands beside the location rather than under it.
bool SummaryButtonBeside(double width, double text_scale);

}  // namespace kivovpn::app::ui
