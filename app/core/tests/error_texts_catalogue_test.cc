// Every text the controller shows is a key of the French catalogue: a text missing there would
// stay French in every other language.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/enrollment_issues.h"
#include "app/core/local_failure_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/core/tests/error_text_tables.h"
#include "app/texts/catalogue.h"

namespace kivovpn::app {
namespace {

// Compares the whole text exactly, so a differing space, apostrophe or full stop counts as a
// missing key.
bool IsFrenchKey(std::string_view text) {
  // Kept in a variable so that begin and end belong to the same range, whatever way the function
  // returns it.
  const auto keys = texts::CatalogueKeys();
  return std::find(keys.begin(), keys.end(), text) != keys.end();
}

// The lookup recognises the composed wait by its number and translates its template.
std::string CatalogueKeyOf(const std::string& text) {
  // Static, so the pattern is compiled once. It must match the whole text: "Réessayez dans 30
  // secondes." becomes the template, while "Réessayez dans quelques instants." passes unchanged.
  static const std::regex kRetry("Réessayez dans [0-9]+ secondes\\.");
  if (std::regex_match(text, kRetry)) return "Réessayez dans {seconds} secondes.";
  return text;
}

TEST(ErrorTexts, EveryTextIsAKeyOfTheFrenchCatalogue) {
  // Holds copies, because many of the functions' results are temporaries. Duplicates do no harm;
  // each is simply looked up again.
  std::vector<std::string> shown;
  const auto add_card = [&](const DeviceEnrollmentIssue& issue) {
    shown.push_back(issue.title);
    shown.push_back(issue.message);
  };
  for (const auto& row : testing::kIssueCardRows) {
    shown.emplace_back(row.title);
    shown.emplace_back(row.message);
    add_card(EnrollmentIssueCard(row.kind));
    // Called for kinds outside OpenVPN as well, so whatever title and message it gives for those
    // must be keys too.
    add_card(OpenVpnIssue(row.kind));
  }
  add_card(IdentityResetFailedIssue());
  // Covers the composed text; the number is arbitrary, since the template replaces it.
  add_card(RateLimitedIssue(30));
  add_card(RateLimitedIssue(std::nullopt));
  for (const auto& row : testing::kWireGuardRows) {
    shown.emplace_back(row.text);
    // Takes the function's own result beside the table's text, so a wording that drifts from the
    // table is still looked up.
    shown.push_back(WireGuardPlatformErrorMessage(*row.code));
  }
  for (const auto& row : testing::kOpenVpnRows) {
    shown.emplace_back(row.text);
    shown.push_back(OpenVpnPlatformErrorMessage(*row.code));
  }
  for (const auto& row : testing::kLocalFailureRows) {
    shown.emplace_back(row.text);
    // The result is optional and is dereferenced unchecked: an error of this type must yield a
    // text for every code in the table, even a made-up one.
    shown.push_back(*LocalApiFailureMessage(
        ApiException::ResolutionUnavailable(std::string(*row.code), std::nullopt)));
  }
  for (const auto& row : testing::kRuntimeVerificationRows) {
    shown.emplace_back(row.text);
    // The code goes in as an optional, because its absence is one of the cases.
    shown.push_back(RuntimeVerificationFailureMessage(row.code));
  }
  // Listed by hand: a new constant is looked up only once it is added here.
  for (const std::string_view text : {
           kThemeSaveFailedText,
           kLanguageSaveFailedText,
           kProtocolSaveFailedText,
           kDisconnectBeforeProtocolChangeText,
           kSecuritySaveFailedText,
           kAutoConnectSaveFailedText,
           kNotificationsSaveFailedText,
           kLaunchWithWindowsFailedText,
           kUnreadableSecuritySettingsText,
           kRuntimeOwnedByAnotherUserText,
           kProtectionNotFullyConfirmedText,
           kPartialProtectionText,
           kProtectionStateUnconfirmedText,
           kConnectionInterruptedKillSwitchText,
           kTunnelStillActiveText,
           kDisconnectUnconfirmedText,
           kKillSwitchStillBlockingText,
           kOpenVpnCleanupUnconfirmedText,
           kConnectFailedKillSwitchText,
           kEndpointResolutionKillSwitchText,
           kEndpointResolutionUnconfirmedText,
           kEndpointResolutionPartialText,
           kFinishVpnOperationBeforeUpdateText,
           kCloseToFinishPortableUpdateText,
           kCloseForInstallerText,
           kLocationIncompatibleText,
           kSelectedLocationUnavailableText,
           kNoCompatibleLocationText,
           kSignInBeforeConnectingText,
           kChooseLocationText,
           kNoCompatibleProtocolText,
           kLocationChangeInProgressText,
           kOpenVpnNotOnLocationText,
           kProtocolNotOnLocationText,
           kOpenVpnComponentUnavailableText,
           kOpenVpnPreparationContinuesText,
           kOpenVpnTunnelNotStartedText,
           kWireGuardUnidentifiedErrorText,
           kKillSwitchPreparationFailedText,
           kSelectWireGuardText,
           kIdentityResetFailedText,
           kSelectedLocationSaveFailedText,
           kFavoriteSaveFailedText,
           kSignInBeforeRenewalText,
           kOpenVpnSignerUnavailableText,
           kOpenVpnRenewalFailedText,
           kOpenVpnRenewalKillSwitchText,
       }) {
    shown.emplace_back(text);
  }
  for (const std::string& text : shown) {
    // EXPECT lets one run name every missing text, and the failure prints the text as shown, not
    // its template.
    EXPECT_TRUE(IsFrenchKey(CatalogueKeyOf(text))) << text;
  }
}

}  // namespace
}  // namespace kivovpn::app
