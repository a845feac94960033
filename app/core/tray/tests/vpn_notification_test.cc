/*
 * Checks when a VPN status change deserves a notification and what that notification says. The
 * policy test feeds pairs of previous and current status, with the two switches, and expects an
 * event or none. The text test then turns events into a title and a body, with or without a
 * location name.
 */
#include "app/core/tray/vpn_notification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivovpn::app {
namespace {

using Event = VpnNotificationEvent;
using S = VpnStatus;

TEST(VpnNotificationPolicy, OnlyImportantChangesOfAnInitializedControllerWithNotificationsOn) {
  struct Case {
    // Written in the order of time, previous first, for reading; the function under test takes the
    // current status first.
    S previous;
    S current;
    bool notifications;
    bool initialized;
    // Empty means the change stays silent.
    std::optional<Event> expected;
  };
  // The previous status decides as much as the new one: reaching kBlocked from kConnected is an
  // unexpected disconnection, while reaching it from kPreparing is silent.
  const Case cases[] = {
      {S::kConnecting, S::kConnected, true, true, Event::kConnected},
      {S::kDisconnected, S::kConnected, true, true, Event::kConnected},
      // The health check's loss, and a loss the kill switch holds.
      {S::kConnected, S::kDisconnected, true, true, Event::kUnexpectedDisconnection},
      {S::kConnected, S::kBlocked, true, true, Event::kUnexpectedDisconnection},
      // A user's disconnect goes through disconnecting: silent at each step.
      {S::kConnected, S::kDisconnecting, true, true, std::nullopt},
      {S::kDisconnecting, S::kDisconnected, true, true, std::nullopt},
      {S::kConnecting, S::kError, true, true, Event::kImportantError},
      {S::kConnected, S::kError, true, true, Event::kImportantError},
      {S::kBlocked, S::kDisconnected, true, true, std::nullopt},
      {S::kPreparing, S::kBlocked, true, true, std::nullopt},
      {S::kDisconnected, S::kPreparing, true, true, std::nullopt},
      // No change, notifications off, not initialized.
      {S::kConnected, S::kConnected, true, true, std::nullopt},
      {S::kError, S::kError, true, true, std::nullopt},
      {S::kConnecting, S::kConnected, false, true, std::nullopt},
      {S::kConnected, S::kDisconnected, false, true, std::nullopt},
      {S::kConnecting, S::kConnected, true, false, std::nullopt},
      {S::kConnecting, S::kError, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Mind the argument order. Both statuses have one type and both flags are bool, so a swap
    // would still compile and test the wrong transition.
    EXPECT_EQ(VpnNotificationEventFor(c.current, c.notifications, c.initialized, c.previous),
              c.expected)
        << VpnStatusText(c.previous) << " -> " << VpnStatusText(c.current) << " notifications "
        << c.notifications << " initialized " << c.initialized;
  }
}

// The location only matters for the connected event: the unexpected disconnection row passes
// "Paris" and expects a body without it.
TEST(VpnNotificationPolicy, TextsInTheLanguageShownWithTheLocationWhenKnown) {
  struct Case {
    AppLanguage language;
    Event event;
    std::optional<std::string> location;
    std::string title;
    std::string body;
  };
  // A connected event without a location gets a different sentence, not one with a gap in it.
  const Case cases[] = {
      {AppLanguage::kFrench, Event::kConnected, "Paris", "VPN connecté",
       "Connexion établie sur Paris."},
      {AppLanguage::kFrench, Event::kConnected, std::nullopt, "VPN connecté",
       "Votre connexion VPN est maintenant protégée."},
      // A name is filled once: braces in it stay as they are.
      {AppLanguage::kFrench, Event::kConnected, "{location}", "VPN connecté",
       "Connexion établie sur {location}."},
      {AppLanguage::kFrench, Event::kUnexpectedDisconnection, "Paris", "VPN déconnecté",
       "La connexion VPN s’est interrompue de manière inattendue."},
      {AppLanguage::kFrench, Event::kImportantError, std::nullopt, "Connexion VPN impossible",
       "KivoVPN n’a pas pu établir ou rétablir la protection."},
      {AppLanguage::kEnglish, Event::kConnected, "Paris", "VPN connected", "Connected to Paris."},
  };
  for (const Case& c : cases) {
    // The location is passed as the optional it is, so the row without a name reaches the fallback
    // sentence.
    const VpnNotificationText text =
        VpnNotificationTextFor(c.event, AppStrings::ForLanguage(c.language), c.location);
    EXPECT_EQ(text.title, c.title) << VpnNotificationEventName(c.event);
    EXPECT_EQ(text.body, c.body) << VpnNotificationEventName(c.event);
  }
}

}  // namespace
}  // namespace kivovpn::app
