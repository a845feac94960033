/*
 * Runs the functions behind the tray menu on hand-made TrayMenuState values and compares the texts
 * and flags they return. The first test covers the status label, the connection item's label and
 * its enabled flag, one state per row. The second builds the full menu for a single state and
 * checks its order, ids, keys and disabled flags, then the tool tip in two languages. Neither
 * needs a controller or a tray, since the state is a plain struct.
 */
#include "app/core/tray/tray_menu_model.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

using Type = TrayMenuEntry::Type;

// The label functions are called without strings here, and the expected texts are French. The rows
// also fix precedence for the connection item: a pending verification beats an explicit
// disconnect, which in turn beats being signed in.
TEST(TrayMenuModel, StatusLabelConnectionItemAndItsFlagFollowTheState) {
  struct Case {
    const char* name;
    TrayMenuState state;
    std::string status;
    std::string connection;
    bool enabled;
  };
  const TrayMenuState ready{.initialized = true};
  // Each row changes its own copy of the initialized state, so it names just the fields that
  // matter and cannot affect the next row.
  const auto with = [&](auto change) {
    TrayMenuState state = ready;
    change(state);
    return state;
  };
  // The label and the enabled flag are independent: the busy row keeps "Connexion rapide" because
  // the user is signed in, yet expects the item disabled.
  const Case cases[] = {
      {"not initialized", {}, "VPN : vérification en cours", "Se connecter", true},
      {"verification pending wins over everything", with([](TrayMenuState& s) {
         s.runtime_verification_pending = true;
         s.requires_explicit_disconnect = true;
         s.signed_in = true;
         s.status = VpnStatus::kConnected;
       }),
       "État VPN inconnu", "Réessayer", true},
      {"pending before initialized",
       {.runtime_verification_pending = true},
       "État VPN inconnu",
       "Réessayer",
       true},
      {"disconnected, signed out", ready, "VPN : non protégé", "Se connecter", true},
      {"disconnected, signed in", with([](TrayMenuState& s) { s.signed_in = true; }),
       "VPN : non protégé", "Connexion rapide", true},
      {"connected", with([](TrayMenuState& s) {
         s.status = VpnStatus::kConnected;
         s.requires_explicit_disconnect = true;
         s.signed_in = true;
       }),
       "VPN : protégé", "Déconnecter", true},
      {"explicit disconnect signed out", with([](TrayMenuState& s) {
         s.status = VpnStatus::kBlocked;
         s.requires_explicit_disconnect = true;
       }),
       "VPN : trafic bloqué", "Déconnecter", true},
      {"preparing and busy", with([](TrayMenuState& s) {
         s.status = VpnStatus::kPreparing;
         s.signed_in = true;
         s.busy = true;
       }),
       "VPN : préparation", "Connexion rapide", false},
      {"connecting", with([](TrayMenuState& s) { s.status = VpnStatus::kConnecting; }),
       "VPN : connexion en cours", "Se connecter", true},
      {"disconnecting", with([](TrayMenuState& s) { s.status = VpnStatus::kDisconnecting; }),
       "VPN : déconnexion en cours", "Se connecter", true},
      {"error, runtime held by another user", with([](TrayMenuState& s) {
         s.status = VpnStatus::kError;
         s.runtime_owned_by_another_user = true;
       }),
       "VPN : connexion impossible", "Se connecter", false},
  };
  for (const Case& c : cases) {
    // The row's name is streamed because every row fails on the same source lines.
    EXPECT_EQ(TrayStatusLabel(c.state), c.status) << c.name;
    EXPECT_EQ(TrayConnectionLabel(c.state), c.connection) << c.name;
    EXPECT_EQ(TrayConnectionEnabled(c.state), c.enabled) << c.name;
  }
}

TEST(TrayMenuModel, NineItemsInOrderTranslated) {
  // Status stays at its default, which reads as not protected. Signed in selects "Quick connect",
  // and busy disables that item.
  const TrayMenuState state{.initialized = true, .signed_in = true, .busy = true};
  const auto entries = TrayMenuEntries(state, AppStrings::ForLanguage(AppLanguage::kEnglish));
  struct Expected {
    const char* key;
    Type type;
    // Null means the wording is not pinned; the loop then only asks for a non-empty label.
    const char* label;
    bool disabled;
  };
  const Expected expected[] = {
      {"open", Type::kNormal, "Open KivoVPN", false},
      {"", Type::kNormal, "VPN: not protected", true},
      {"", Type::kSeparator, "", true},
      {"connection", Type::kNormal, "Quick connect", true},
      {"locations", Type::kNormal, nullptr, false},
      {"settings", Type::kNormal, nullptr, false},
      {"help", Type::kNormal, nullptr, false},
      {"", Type::kSeparator, "", true},
      {"quit", Type::kNormal, nullptr, false},
  };
  // Fatal on purpose: the loop indexes expected by the size of entries, so a longer menu would
  // read past the array.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    // Ids are positions counted from 1, separators included: the connection item at index 3 has id
    // 4.
    EXPECT_EQ(entries[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(entries[i].key, expected[i].key) << i;
    EXPECT_EQ(entries[i].type, expected[i].type) << i;
    EXPECT_EQ(entries[i].disabled, expected[i].disabled) << i;
    if (expected[i].label) {
      EXPECT_EQ(entries[i].label, expected[i].label) << i;
    }
    if (expected[i].type == Type::kNormal) {
      EXPECT_FALSE(entries[i].label.empty()) << i;
    }
  }
  EXPECT_EQ(TrayToolTip(state, AppStrings::ForLanguage(AppLanguage::kEnglish)),
            "KivoVPN — VPN: not protected");
  EXPECT_EQ(TrayToolTip(state, AppStrings::ForLanguage(AppLanguage::kFrench)),
            "KivoVPN — VPN : non protégé");
}

}  // namespace
}  // namespace kivovpn::app
