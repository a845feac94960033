/*
 * Pins down the rules that turn a ConnectionSnapshot into what the connection page shows: titles,
 * icons, colours, the main button, notices, the summary and size thresholds. Most tests start from
 * Idle(), apply one or more Change functions to it, pass the result to the presentation functions
 * and compare the answers with a table row. The snapshots are local to a test or a loop pass, so
 * no case depends on the one before it. Rows that combine changes fix which rule wins when several
 * apply. The last two tests need no snapshot and pass numbers straight to the formatting and
 * layout functions.
 */
#include "app/ui/connection/connection_presentation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/enrollment_issues.h"

namespace kivovpn::app::ui {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using Change = std::function<void(ConnectionSnapshot&)>;

// Signed in, initialized and disconnected, with a selected location: the page's usual start.
ConnectionSnapshot Idle() {
  ConnectionSnapshot snapshot;
  // The status is not set here, so the tests count on a default-built snapshot being disconnected.
  // A different default would break the idle rows and the subtitle test.
  snapshot.initialized = true;
  snapshot.signed_in = true;
  // Designated initializers have to follow the order in which Location declares its fields. "Paris
  // 1" and "FR" are expected again in the summary test, so change them together.
  snapshot.selected_location = Location{.id = "fr-par-1",
                                        .city = "Paris",
                                        .country_code = "FR",
                                        .display_name = "Paris 1",
                                        .supported_protocols = {VpnProtocol::kWireGuard},
                                        .supported_ip_families = {IpFamily::kIpv4}};
  return snapshot;
}

// Applies a single change to a fresh Idle() snapshot. Cases with several changes loop over their
// own list instead, in order, so a later change can overwrite an earlier one.
ConnectionSnapshot With(const Change& change) {
  ConnectionSnapshot snapshot = Idle();
  change(snapshot);
  return snapshot;
}

const Change kNotInitialized = [](ConnectionSnapshot& s) { s.initialized = false; };
// Sets the flag and the error code as a pair. The Windows error test later removes one or the
// other to show that the notice needs both.
const Change kVerificationFailed = [](ConnectionSnapshot& s) {
  s.runtime_verification_failed = true;
  s.runtime_windows_error = 5;
};
// Takes the card from EnrollmentIssueCard rather than from texts made up here, so the hero test
// can compare the shown detail with the card's own message.
const Change kSubscriptionRequired = [](ConnectionSnapshot& s) {
  s.issue = EnrollmentIssueCard(DeviceEnrollmentIssueKind::kSubscriptionRequired);
};
// Leaves the tunnel's location and the connected protocol alone. The summary test depends on that
// for its "tunnel unknown" row and for the protocol name before the connected one is known.
const Change kConnected = [](ConnectionSnapshot& s) {
  s.status = VpnStatus::kConnected;
  s.requires_explicit_disconnect = true;
  s.connected_at_set = true;
};

// Gives a std::string, so a comparison with a const char* compares the characters and not the
// pointers, and a failure prints readable text. The expected pointer must not be null.
std::string Utf8(const QString& text) { return text.toStdString(); }

TEST(ConnectionPresentation, StatusTableGivesEachStatusItsTextsIconAndColour) {
  struct Case {
    VpnStatus status;
    const char* title;
    const char* icon;
    // QRgb is laid out as 0xAARRGGBB: 0xFF66D9AA is fully opaque, with red 0x66, green 0xD9 and
    // blue 0xAA.
    QRgb colour;
  };
  const Case cases[] = {
      {VpnStatus::kDisconnected, "Non protégé", kIconShieldOutline, 0xFFF3EFE6},
      {VpnStatus::kPreparing, "Préparation de la connexion", kIconRotatingArrows, 0xFFF3EFE6},
      {VpnStatus::kConnecting, "Connexion en cours", kIconRotatingArrows, 0xFFF3EFE6},
      {VpnStatus::kConnected, "Protégé", kIconClosedPadlock, 0xFF66D9AA},
      {VpnStatus::kDisconnecting, "Déconnexion en cours", kIconRotatingArrows, 0xFFF3EFE6},
      {VpnStatus::kBlocked, "Trafic bloqué", kIconShieldWarning, 0xFFFFBE70},
      {VpnStatus::kError, "Connexion impossible", kIconErrorCircle, 0xFFFF8C85},
  };
  // A status added to kAllVpnStatuses without a row here stops the test before the loop. Only the
  // counts are compared, so each row has to name a different status.
  ASSERT_EQ(std::size(cases), kAllVpnStatuses.size());
  for (const Case& c : cases) {
    // Capturing the row by reference is fine because With() runs the lambda before it returns and
    // does not keep it.
    const ConnectionSnapshot snapshot = With([&](ConnectionSnapshot& s) { s.status = c.status; });
    const ConnectionState state = ShownConnectionState(snapshot);
    EXPECT_EQ(Utf8(state.title), c.title) << VpnStatusText(c.status);
    // The detail only has to be there; its wording can change without touching this table.
    EXPECT_FALSE(state.detail.isEmpty());
    EXPECT_EQ(Utf8(state.icon), c.icon) << VpnStatusText(c.status);
    EXPECT_EQ(StatusColour(snapshot).rgba(), c.colour) << VpnStatusText(c.status);
  }
}

// Title and icon come from ShownConnectionState, the colour from StatusColour, and the two do not
// follow the same order. With start-up unfinished and the verification failed, the title is "État
// VPN inconnu" while the colour stays the start-up one, 0xFFB8C4CC. A failed verification on an
// error likewise keeps the error's 0xFFFF8C85. It does switch off the subscription colour, though:
// that row falls back to the disconnected 0xFFF3EFE6.
TEST(ConnectionPresentation, RulesBeforeTheStatusTableTakeOverInOrder) {
  struct Case {
    const char* name;
    // Applied from left to right on Idle(). The rows with two changes are the ones that settle
    // precedence.
    std::vector<Change> changes;
    const char* title;
    const char* icon;
    QRgb colour;
  };
  const Change error = [](ConnectionSnapshot& s) { s.status = VpnStatus::kError; };
  const Case cases[] = {
      {"start-up running",
       {kNotInitialized},
       "Vérification de la protection…",
       kIconShieldOutline,
       0xFFB8C4CC},
      // The failed verification shows even before start-up ended, in the colour of the state.
      {"verification failed early",
       {kNotInitialized, kVerificationFailed},
       "État VPN inconnu",
       kIconQuestionMark,
       0xFFB8C4CC},
      {"verification failed on an error",
       {error, kVerificationFailed},
       "État VPN inconnu",
       kIconQuestionMark,
       0xFFFF8C85},
      {"subscription required",
       {kSubscriptionRequired},
       "Abonnement requis",
       kIconPremiumBadge,
       0xFFFFBE70},
      // A tunnel to take down or a running operation brings the normal status back.
      {"subscription required, connected",
       {kSubscriptionRequired, kConnected},
       "Protégé",
       kIconClosedPadlock,
       0xFF66D9AA},
      {"subscription required, busy",
       {kSubscriptionRequired, [](ConnectionSnapshot& s) { s.busy = true; }},
       "Non protégé",
       kIconShieldOutline,
       0xFFF3EFE6},
      {"subscription required, verification failed",
       {kSubscriptionRequired, kVerificationFailed},
       "État VPN inconnu",
       kIconQuestionMark,
       0xFFF3EFE6},
      {"subscription required, runtime of another user",
       {kSubscriptionRequired,
        [](ConnectionSnapshot& s) { s.runtime_owned_by_another_user = true; }},
       "Non protégé",
       kIconShieldOutline,
       0xFFF3EFE6},
  };
  for (const Case& c : cases) {
    ConnectionSnapshot snapshot = Idle();
    // The changes add up on one snapshot, which both functions then read, so title, icon and
    // colour are judged for the same state.
    for (const Change& change : c.changes) change(snapshot);
    const ConnectionState state = ShownConnectionState(snapshot);
    EXPECT_EQ(Utf8(state.title), c.title) << c.name;
    EXPECT_EQ(Utf8(state.icon), c.icon) << c.name;
    EXPECT_EQ(StatusColour(snapshot).rgba(), c.colour) << c.name;
  }
  // The hero reads the issue's own texts.
  const ConnectionSnapshot hero = With(kSubscriptionRequired);
  // The issue can be dereferenced because kSubscriptionRequired has just set it. No other change
  // is applied, since a connected or busy state would bring the status table's detail back.
  EXPECT_EQ(Utf8(ShownConnectionState(hero).detail), hero.issue->message);
}

TEST(ConnectionPresentation, PrimaryActionLabelAndWhatItRuns) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    const char* label;
    const char* icon;
    // What the button asks for, filled in even when it is disabled: the busy row still expects
    // kQuickConnect, with enabled false. Label and request are separate answers, as kQuickConnect
    // stands behind both "Connexion rapide" and "Déconnecter", and a signed-out user sees
    // "Connexion rapide" with kSignIn behind it.
    ConnectionRequest request;
    bool enabled;
  };
  // Used together with signed_out below: the pending check has to win, giving "Réessayer" and not
  // a new sign-in.
  const Change saved_session = [](ConnectionSnapshot& s) {
    s.saved_session_verification_pending = true;
  };
  // Combined with kConnected, this must still give "Déconnecter" with the button enabled, so that
  // a signed-out user can take the tunnel down.
  const Change signed_out = [](ConnectionSnapshot& s) { s.signed_in = false; };
  const Change busy = [](ConnectionSnapshot& s) { s.busy = true; };
  // Changes only whether the button can be pressed. Connected under another user, it keeps the
  // "Déconnecter" label and its icon but is disabled.
  const Change other_user = [](ConnectionSnapshot& s) { s.runtime_owned_by_another_user = true; };
  const Case cases[] = {
      {"idle", {}, "Connexion rapide", kIconPower, ConnectionRequest::kQuickConnect, true},
      {"verification failed",
       {kVerificationFailed},
       "Réessayer",
       kIconRefresh,
       ConnectionRequest::kRetryRuntimeVerification,
       true},
      // A failed verification wins over a tunnel to take down, for the label and the request.
      {"verification failed, connected",
       {kConnected, kVerificationFailed},
       "Réessayer",
       kIconRefresh,
       ConnectionRequest::kRetryRuntimeVerification,
       true},
      {"subscription required",
       {kSubscriptionRequired},
       "Mon compte",
       kIconAccountCircle,
       ConnectionRequest::kOpenAccount,
       true},
      {"connected",
       {kConnected},
       "Déconnecter",
       kIconOpenPadlock,
       ConnectionRequest::kQuickConnect,
       true},
      {"connected and signed out",
       {kConnected, signed_out},
       "Déconnecter",
       kIconOpenPadlock,
       ConnectionRequest::kQuickConnect,
       true},
      {"saved session pending",
       {saved_session, signed_out},
       "Réessayer",
       kIconRefresh,
       ConnectionRequest::kRetrySavedSessionVerification,
       true},
      {"signed out",
       {signed_out},
       "Connexion rapide",
       kIconPower,
       ConnectionRequest::kSignIn,
       true},
      {"busy", {busy}, "Connexion rapide", kIconPower, ConnectionRequest::kQuickConnect, false},
      {"start-up running",
       {kNotInitialized},
       "Connexion rapide",
       kIconPower,
       ConnectionRequest::kQuickConnect,
       false},
      {"runtime of another user",
       {kConnected, other_user},
       "Déconnecter",
       kIconOpenPadlock,
       ConnectionRequest::kQuickConnect,
       false},
  };
  for (const Case& c : cases) {
    ConnectionSnapshot snapshot = Idle();
    for (const Change& change : c.changes) change(snapshot);
    // One call returns label, icon, request and enabled together, so a row describes the whole
    // button for one snapshot.
    const PrimaryAction action = PrimaryActionOf(snapshot);
    EXPECT_EQ(Utf8(action.label), c.label) << c.name;
    EXPECT_EQ(Utf8(action.icon), c.icon) << c.name;
    EXPECT_EQ(action.request, c.request) << c.name;
    EXPECT_EQ(action.enabled, c.enabled) << c.name;
  }
  // The location button ignores a running operation, not the other user's runtime.
  EXPECT_TRUE(ConnectionActionsEnabled(With(busy)));
  EXPECT_FALSE(ConnectionActionsEnabled(With(other_user)));
  EXPECT_FALSE(ConnectionActionsEnabled(With(kNotInitialized)));
}

TEST(ConnectionPresentation, SubtitleOnlyWhenPlainlyDisconnected) {
  // Idle() is the one state here that shows the subtitle. Each check below changes a single thing,
  // so a failure points at the condition that was lost.
  EXPECT_TRUE(ShowsSubtitle(Idle()));
  EXPECT_FALSE(ShowsSubtitle(With(kNotInitialized)));
  EXPECT_FALSE(ShowsSubtitle(With(kConnected)));
  EXPECT_FALSE(ShowsSubtitle(With(kSubscriptionRequired)));
  EXPECT_FALSE(ShowsSubtitle(With([](ConnectionSnapshot& s) { s.status = VpnStatus::kError; })));
}

TEST(ConnectionPresentation, NoticesUnderThePanel) {
  // This text is recognised as progress and gets the "Information" notice, while kFailure below
  // gets "À vérifier". An edit to the wording here must match what the presentation code
  // recognises, or the row turns into an attention notice.
  constexpr char kProgress[] =
      "La préparation OpenVPN continue. Le kill switch bloque le trafic jusqu’à la connexion ou "
      "une déconnexion explicite.";
  // Expected in place of kProgress when the status is blocked; the snapshot's message itself stays
  // kProgress.
  constexpr char kBlockedText[] =
      "La préparation continue. Internet reste bloqué jusqu’à la connexion ou à l’arrêt des "
      "protections.";
  constexpr char kFailure[] = "Le tunnel OpenVPN n’a pas pu être démarré.";
  const auto message = [](const char* text) {
    // Captures the pointer, not the characters, so the text has to outlive the returned change.
    // The constexpr arrays above last until the end of the test.
    return [text](ConnectionSnapshot& s) { s.message = text; };
  };
  const auto migration = [](LocationMigrationStatus status) {
    return [status](ConnectionSnapshot& s) { s.migration_status = status; };
  };
  const Change blocked = [](ConnectionSnapshot& s) { s.status = VpnStatus::kBlocked; };
  // Unlike the subscription issue, this one has no hero, so its card appears below the panel and
  // takes the place of the message.
  const Change device_limit = [](ConnectionSnapshot& s) {
    s.issue = EnrollmentIssueCard(DeviceEnrollmentIssueKind::kDeviceLimit);
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    // In each row this is true exactly when something stands below the panel: a server-change
    // notice, a lower notice or both. A new row should keep to that.
    bool compact;
    // The server-change notice: shown, its title, its message, "Actualiser le suivi" offered.
    bool migration_shown;
    const char* migration_title;
    const char* migration_message;
    // Needs both a migration status and an error. The error alone still shows the notice but
    // offers no refresh, and so does a status without an error.
    bool refresh;
    LowerNoticeKind lower;
    const char* lower_title;
    // Null means that the text is not compared, which the issue card row uses. An empty string is
    // a real expectation: no text at all.
    const char* lower_text;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, "", "", false, LowerNoticeKind::kNone, "", ""},
      {"progress message",
       {message(kProgress)},
       true,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kProgress,
       "Information",
       kProgress},
      {"progress message while blocked",
       {blocked, message(kProgress)},
       true,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kProgress,
       "Information",
       kBlockedText},
      {"other message",
       {message(kFailure)},
       true,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kAttention,
       "À vérifier",
       kFailure},
      {"issue before message",
       {device_limit, message(kFailure)},
       true,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kIssueCard,
       "Retirez un appareil existant",
       nullptr},
      // The hero tells the issue itself: no card, and the panel keeps its full size.
      {"subscription hero",
       {kSubscriptionRequired, message(kFailure)},
       false,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
      {"active migration",
       {migration(LocationMigrationStatus::kDraining),
        [](ConnectionSnapshot& s) { s.migration_message = "Retrait de l’accès à Paris 1…"; }},
       true,
       true,
       "Changement de serveur…",
       "Retrait de l’accès à Paris 1…",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
      {"active migration without a message",
       {migration(LocationMigrationStatus::kActivating)},
       true,
       true,
       "Changement de serveur…",
       "Le changement de serveur est en cours.",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
      // A blocked migration alone stands nowhere.
      {"blocked migration",
       {migration(LocationMigrationStatus::kBlocked)},
       false,
       false,
       "",
       "",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
      {"blocked migration with its error",
       {migration(LocationMigrationStatus::kBlocked),
        [](ConnectionSnapshot& s) { s.migration_error = "Le tunnel est toujours actif."; }},
       true,
       true,
       "Changement de serveur",
       "Le tunnel est toujours actif.",
       true,
       LowerNoticeKind::kNone,
       "",
       ""},
      {"migration error without a migration",
       {[](ConnectionSnapshot& s) { s.migration_error = "Le tunnel est toujours actif."; }},
       true,
       true,
       "Changement de serveur",
       "Le tunnel est toujours actif.",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
      // The same text in the message and the server-change notice is shown once.
      {"message equal to the migration's",
       {migration(LocationMigrationStatus::kDraining),
        [](ConnectionSnapshot& s) {
          // Both fields get the same text on purpose. The server-change notice shows it, so the
          // lower notice must come out as kNone and the panel is still compact.
          s.migration_message = "Changement de serveur en cours…";
          s.message = "Changement de serveur en cours…";
        }},
       true,
       true,
       "Changement de serveur…",
       "Changement de serveur en cours…",
       false,
       LowerNoticeKind::kNone,
       "",
       ""},
  };
  // Three functions read the same snapshot: the panel size, the server-change notice and the lower
  // notice. They have to agree, because an issue hero or a repeated message changes more than one
  // of them.
  for (const Case& c : cases) {
    ConnectionSnapshot snapshot = Idle();
    for (const Change& change : c.changes) change(snapshot);
    EXPECT_EQ(CompactPanel(snapshot), c.compact) << c.name;
    const MigrationNotice migration_notice = MigrationNoticeOf(snapshot);
    EXPECT_EQ(migration_notice.shown, c.migration_shown) << c.name;
    EXPECT_EQ(Utf8(migration_notice.title), c.migration_title) << c.name;
    EXPECT_EQ(Utf8(migration_notice.message), c.migration_message) << c.name;
    EXPECT_EQ(migration_notice.refresh_offered, c.refresh) << c.name;
    const LowerNotice lower = LowerNoticeOf(snapshot);
    EXPECT_EQ(lower.kind, c.lower) << c.name;
    EXPECT_EQ(Utf8(lower.title), c.lower_title) << c.name;
    // Skips the rows with a null text, which must not reach a comparison with a std::string.
    if (c.lower_text) {
      EXPECT_EQ(Utf8(lower.text), c.lower_text) << c.name;
    }
    // Both sides are booleans: the action is empty for any kind other than kAttention, and filled
    // for that one.
    EXPECT_EQ(lower.action.isEmpty(), c.lower != LowerNoticeKind::kAttention) << c.name;
  }
  // "Actualiser le suivi" waits for the running operation.
  ConnectionSnapshot busy_refresh = With([](ConnectionSnapshot& s) {
    s.migration_status = LocationMigrationStatus::kReady;
    s.migration_error = "Le tunnel est toujours actif.";
    s.busy = true;
  });
  EXPECT_TRUE(MigrationNoticeOf(busy_refresh).refresh_offered);
  EXPECT_FALSE(MigrationNoticeOf(busy_refresh).refresh_enabled);
  // Clearing busy and nothing else shows that the running operation was what held the refresh
  // back. The offer itself does not depend on it.
  busy_refresh.busy = false;
  EXPECT_TRUE(MigrationNoticeOf(busy_refresh).refresh_enabled);
}

TEST(ConnectionPresentation, WindowsErrorOnlyUnderAFailedVerificationsMessage) {
  const Change failure_message = [](ConnectionSnapshot& s) {
    s.message = "Le tunnel OpenVPN n’a pas pu être démarré.";
  };
  ConnectionSnapshot snapshot = With(failure_message);
  // The message was set first and is still needed: the error code is read from the lower notice
  // that carries it.
  kVerificationFailed(snapshot);
  EXPECT_EQ(LowerNoticeOf(snapshot).windows_error, 5);
  // The verification still counts as failed, but without a code. The notice must then have no
  // value at all, not a 0 that would read as an error number.
  snapshot.runtime_windows_error.reset();
  EXPECT_FALSE(LowerNoticeOf(snapshot).windows_error.has_value());
  // An error code left from a verification that is no longer failing is not named.
  ConnectionSnapshot recovered = With(failure_message);
  // Sets the code without runtime_verification_failed, the reverse of the case above.
  recovered.runtime_windows_error = 5;
  EXPECT_FALSE(LowerNoticeOf(recovered).windows_error.has_value());
}

TEST(ConnectionPresentation, UnnamedServerChangeReadsAsAChangeInProgress) {
  struct Case {
    // The text as the snapshot holds it. When it names only "le serveur VPN", the whole sentence
    // is replaced; with a real name such as "Paris 1" it passes through unchanged.
    std::string raw;
    const char* shown;
  };
  const Case cases[] = {
      {"Retrait de l’accès à le serveur VPN…", "Changement de serveur en cours…"},
      {"Activation sur le serveur VPN…", "Changement de serveur en cours…"},
      {"Retrait de l’accès à Paris 1…", "Retrait de l’accès à Paris 1…"},
      {"Activation sur Frankfurt 2…", "Activation sur Frankfurt 2…"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(ShownProgressText(c.raw)), c.shown) << c.raw;
  // The comparison with the message uses the raw texts; only the shown text changes.
  const ConnectionSnapshot snapshot = With([](ConnectionSnapshot& s) {
    // Message and migration message are the same raw text. The notice shows the replacement, yet
    // the lower notice stays empty, because the match is made before the replacement.
    s.migration_status = LocationMigrationStatus::kActivating;
    s.migration_message = "Activation sur le serveur VPN…";
    s.message = "Activation sur le serveur VPN…";
  });
  EXPECT_EQ(Utf8(MigrationNoticeOf(snapshot).message), "Changement de serveur en cours…");
  EXPECT_EQ(LowerNoticeOf(snapshot).kind, LowerNoticeKind::kNone);
}

TEST(ConnectionPresentation, SummaryLocationProtocolAndDuration) {
  const Location frankfurt{.id = "de-fra-2",
                           .city = "Frankfurt",
                           .country_code = "DE",
                           .display_name = "Frankfurt 2",
                           .supported_protocols = {VpnProtocol::kWireGuard},
                           .supported_ip_families = {IpFamily::kIpv4}};
  const Change no_selection = [](ConnectionSnapshot& s) { s.selected_location.reset(); };
  // Captures the location by value, so the change carries its own copy.
  const Change tunnel_in_frankfurt = [frankfurt](ConnectionSnapshot& s) {
    s.tunnel_location = frankfurt;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    // Compared as a whole. In the rows the second value is true when the text is a placeholder
    // instead of a real location, and the country code is then empty.
    SummaryLocation location;
  };
  const Case cases[] = {
      {"selected", {}, {"Paris 1", false, "FR"}},
      {"nothing selected", {no_selection}, {"Aucun emplacement disponible", true, ""}},
      // Connected, the tunnel's location counts, not the selection.
      {"connected", {kConnected, tunnel_in_frankfurt}, {"Frankfurt 2", false, "DE"}},
      {"connected, tunnel unknown", {kConnected}, {"Emplacement du tunnel non confirmé", true, ""}},
      {"blocked, tunnel known",
       {tunnel_in_frankfurt, [](ConnectionSnapshot& s) { s.status = VpnStatus::kBlocked; }},
       {"Paris 1", false, "FR"}},
  };
  for (const Case& c : cases) {
    ConnectionSnapshot snapshot = Idle();
    for (const Change& change : c.changes) change(snapshot);
    // Connected without a known tunnel location must not fall back to the selected "Paris 1", as
    // the tunnel may run elsewhere. Blocked does use the selection, even with a tunnel location
    // set.
    EXPECT_EQ(SummaryLocationOf(snapshot), c.location) << c.name;
  }

  // One snapshot is changed step by step from here on, so the order of the checks matters:
  // disconnected, connected, protocol known, then start time gone.
  ConnectionSnapshot snapshot =
      With([](ConnectionSnapshot& s) { s.connection_protocol = VpnProtocol::kOpenVpn; });
  EXPECT_EQ(ProtocolName(snapshot), "OpenVPN");
  EXPECT_FALSE(ShowsDuration(snapshot));
  kConnected(snapshot);
  EXPECT_EQ(ProtocolName(snapshot), "OpenVPN");  // connected protocol not known yet
  // Differs from the configured OpenVPN on purpose: once known, the protocol in use replaces the
  // chosen one.
  snapshot.connected_protocol = VpnProtocol::kWireGuard;
  EXPECT_EQ(ProtocolName(snapshot), "WireGuard");
  EXPECT_TRUE(ShowsDuration(snapshot));
  // Being connected is not enough for a duration; without a start time there is nothing to count
  // from.
  snapshot.connected_at_set = false;
  EXPECT_FALSE(ShowsDuration(snapshot));
}

TEST(FormatDuration, MinutesUnderAnHourThenUnpaddedHours) {
  struct Case {
    // Seconds, minutes and hours convert to milliseconds without loss. Fractions of a second are
    // cut off, not rounded: 59:59.999 stays "59:59" and does not become "1:00:00". Hours never
    // roll over into days, so 8760 hours, 365 × 24, read "8760:00:00".
    milliseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {milliseconds(0), "00:00"},
      {milliseconds(999), "00:00"},
      {seconds(5), "00:05"},
      {minutes(59) + seconds(59), "59:59"},
      {minutes(59) + seconds(59) + milliseconds(999), "59:59"},
      {hours(1), "1:00:00"},
      {hours(1) + seconds(5), "1:00:05"},
      {hours(9) + minutes(9) + seconds(9), "9:09:09"},
      {hours(26), "26:00:00"},
      {hours(8760), "8760:00:00"},
      // A clock that went back shows no negative time.
      {milliseconds(-3000), "00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FormatDuration(c.duration)), c.text) << c.duration.count();
  }
}

TEST(ConnectionPresentation, WidthThresholdsScaleWithTheText) {
  // About 1.2857. It moves the 700 threshold to 700 × 18 / 14 = 900, so a width of 899 is narrow
  // and 903 is wide.
  constexpr double kScaled = 18.0 / 14.0;
  struct Case {
    // Matters only once the panel is wide enough: at 700 a compact panel gets the action column
    // and a full one the illustration.
    bool compact;
    double width;
    double scale;
    PanelArrangement arrangement;
  };
  const Case cases[] = {
      {false, 699, 1, PanelArrangement::kNarrow},
      {false, 700, 1, PanelArrangement::kWideWithIllustration},
      {true, 700, 1, PanelArrangement::kWideWithActionColumn},
      {false, 899, kScaled, PanelArrangement::kNarrow},
      {false, 903, kScaled, PanelArrangement::kWideWithIllustration},
      // A text smaller than usual never narrows the threshold.
      {false, 700, 0.8, PanelArrangement::kWideWithIllustration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PanelArrangementAt(c.compact, c.width, c.scale), c.arrangement)
        << c.width << " × " << c.scale;
  }
  EXPECT_FALSE(SummaryButtonBeside(619, 1));
  EXPECT_TRUE(SummaryButtonBeside(620, 1));
  // At scale 1.29 the limit is 620 × 1.29 = 799.8. The first width, about 797.1, falls just short;
  // the second is the limit itself and counts as wide enough, as 620 does at scale 1.
  EXPECT_FALSE(SummaryButtonBeside(620 * 1.2857, 1.29));
  EXPECT_TRUE(SummaryButtonBeside(620 * 1.29, 1.29));
  // With the second argument true, the first one lowers the size from 38 to 30. With the first
  // false, the second raises it from 32 to 38.
  EXPECT_EQ(TitlePointSize(true, true), 30);
  EXPECT_EQ(TitlePointSize(false, true), 38);
  EXPECT_EQ(TitlePointSize(false, false), 32);
}

}  // namespace
}  // namespace kivovpn::app::ui
