// The update panel's rules against the tables they were written from: failure sentences, stage
// groups, the technical lines, the status line, the error box and the buttons.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/account/windows_update_failure.h"
#include "app/ui/updates/update_panel_rules.h"
#include "app/ui/updates/update_texts.h"

namespace kivovpn::app::ui {
namespace {

using S = WindowsUpdateStatus;

// The answer for a code that has no sentence of its own. The last four table rows expect it, so an
// unlisted code still tells the user to try again.
constexpr std::string_view kDefault = "La mise à jour n’a pas pu être préparée. Réessayez.";
// Shared by four codes in the table. The sentence alone cannot tell them apart; the code printed
// in the technical lines does.
constexpr std::string_view kSearchFailed = "La recherche de mise à jour a échoué.";

// Codes match byte for byte. The table ends with near misses of update_busy, one in capitals and
// one with a trailing space, and both must fall to the default sentence rather than be trimmed or
// case-folded. The empty code and update_installer_manual end there too.
TEST(UpdateErrorText, EachCodeHasItsSentenceAndOthersTheDefault) {
  struct Case {
    std::string_view code;
    std::string_view text;
  };
  // The sentences are written out here instead of being taken from the code under test, so a
  // change of wording has to be made in both places.
  constexpr Case kCases[] = {
      {"update_unsupported", "Cette mise à jour n’est pas compatible avec cet ordinateur."},
      {"update_portable_manual",
       "Version portable : pour mettre à jour, fermez KivoVPN et remplacez son dossier par celui "
       "de la nouvelle archive portable."},
      {"update_environment_invalid",
       "Le type d’installation ne peut pas être vérifié. Le téléchargement et l’installation des "
       "mises à jour sont désactivés."},
      {"maintenance_in_progress",
       "Une installation est déjà en cours. Réessayez une fois terminée."},
      {"update_busy", "Terminez l’opération VPN en cours avant de mettre à jour."},
      {"update_package_mode_mismatch",
       "La publication a changé. Recherchez de nouveau une mise à jour."},
      {"update_uac_cancelled", "L’installation a été annulée."},
      {"tls_handshake_failed", "La connexion sécurisée au service n’a pas pu être vérifiée."},
      {"api_resolution_unavailable",
       "KivoVPN ne peut pas utiliser la configuration réseau de cet ordinateur pour joindre le "
       "service."},
      {"update_network_timeout",
       "Le délai de réponse du service de mises à jour a été dépassé. Réessayez."},
      {"update_archive_too_large", "Le fichier de mise à jour dépasse la taille autorisée."},
      {"update_portable_replace_failed",
       "Windows n’a pas pu enregistrer la mise à jour. Vérifiez l’espace disque et les "
       "autorisations."},
      {"update_hash_mismatch", "Le SHA-256 du fichier reçu diffère de celui annoncé."},
      {"update_untrusted_publisher", "L’éditeur du fichier reçu ne correspond pas à KivoVPN."},
      {"update_version_mismatch", "La version du fichier reçu diffère de celle annoncée."},
      {"invalid_argument", "La réponse du service de mises à jour est invalide."},
      {"update_request_failed", kSearchFailed},
      {"broker_response_timeout", kSearchFailed},
      {"runtime_owned_by_another_user", kSearchFailed},
      {"service_unavailable", kSearchFailed},
      {"update_download_failed", "Le téléchargement de la mise à jour a échoué."},
      {"update_not_prepared", "Téléchargez la mise à jour avant de l’installer."},
      {"update_unavailable",
       "Les mises à jour Windows ne sont pas disponibles dans cette application."},
      {"update_signature_invalid", "La signature de cette mise à jour n’a pas pu être vérifiée."},
      {"update_portable_manifest_invalid",
       "Le fichier reçu ne correspond pas à la mise à jour annoncée."},
      {"update_installer_manual", kDefault},
      {"", kDefault},
      {"UPDATE_BUSY", kDefault},
      {"update_busy ", kDefault},
  };
  for (const Case& c : kCases) EXPECT_EQ(UpdateErrorText(c.code), c.text) << c.code;
}

// Each listed stage must give its group's text and also be accepted by IsNativeUpdateStage, so
// renaming a stage in just one of the two functions fails here. A new stage needs an entry in this
// table too, because the loop visits listed names only.
TEST(UpdateStageText, FiftyEightStagesInSixGroupsAndNothingElse) {
  struct Group {
    std::string_view text;
    std::vector<std::string_view> stages;
  };
  // Groups do not follow the prefixes of the names: download_write belongs to saving the file,
  // token_create to checking it and prepare_update to the download. A lookup by prefix would
  // therefore fail. The array is const rather than constexpr because each group owns a vector.
  const Group kGroups[] = {
      {"Service de mises à jour", {"update_check"}},
      {"Vérification de l’application",
       {"environment", "application_open", "application_architecture", "application_signature",
        "application_version", "installation_security"}},
      {"Enregistrement du fichier",
       {"staging_create", "download_create_file", "download_write", "download_flush",
        "portable_extract", "portable_helper_copy", "discard_update"}},
      {"Vérification du fichier",
       {"portable_hash", "portable_archive", "portable_bundle", "portable_manifest",
        "target_version", "package_open", "package_architecture", "package_hash",
        "package_signature", "package_publisher", "package_version", "token_create"}},
      {"Installation",
       {"portable_target", "portable_helper_signature", "portable_launch", "portable_ready",
        "portable_wait", "portable_replace", "portable_rollback", "portable_restart",
        "install_update", "helper_open", "helper_architecture", "helper_signature",
        "helper_publisher", "install_launch", "install_wait", "install_exit", "install_exception"}},
      {"Téléchargement",
       {"prepare_update", "prepare_exception", "download_url", "download_session",
        "download_connect", "download_request", "download_options", "download_send",
        "download_receive", "download_headers", "download_http", "download_read", "download_size",
        "download_deadline", "download_empty"}},
  };
  // Counted while looping, so the total describes the table itself: 1 + 6 + 7 + 12 + 17 + 15 = 58.
  size_t count = 0;
  for (const Group& group : kGroups) {
    for (std::string_view stage : group.stages) {
      ++count;
      EXPECT_EQ(UpdateStageText(stage), group.text) << stage;
      // The panel names exactly the stages an update failure may carry.
      EXPECT_TRUE(IsNativeUpdateStage(stage)) << stage;
    }
  }
  // Catches a stage dropped from the table, which the loop cannot notice since it checks just what
  // is listed. Adding a stage means raising this number. A name listed twice would count twice.
  EXPECT_EQ(count, 58u);
  // Near misses: no name, a bare prefix, a wrong capital, a trailing space and the tail of
  // update_check. Each must give nullopt, not an empty text or a general group.
  for (std::string_view stage : {"", "download", "Update_check", "install_update ", "check"}) {
    EXPECT_EQ(UpdateStageText(stage), std::nullopt) << stage;
  }
}

// Marks each looked-up text, so the lines show what went through the catalogue.
std::string Looked(std::string_view source) { return "[" + std::string(source) + "]"; }

// The brackets added by Looked show what is translated: the labels for code and stage and the
// group's text are, while the raw code, the stage name, the TLS reason and the HTTP label are not.
// In the full row the Windows number stands inside the brackets, so the number is put in after the
// lookup: [Code Windows : {code}] becomes [Code Windows : 5].
TEST(UpdateDiagnostics, OnlyTheLinesThatApplyInTheirOrder) {
  struct Case {
    UpdateFailureFacts failure;
    std::string lines;
  };
  // Numbers count by presence, not by value: the last row has an HTTP status of 0 and still
  // expects its line, while the first row leaves the status unset and gets none. Lines are
  // separated by a newline, with none after the last.
  const Case kCases[] = {
      {{.code = "update_busy"}, "[Code d’erreur] : update_busy"},
      {{.code = "update_hash_mismatch",
        .stage = "package_hash",
        .http_status = 404,
        .windows_error = 5,
        .trust_status = 1,
        .tls_reason = "certificate_expired"},
       "[Code d’erreur] : update_hash_mismatch\n"
       "[Étape] : [Vérification du fichier] (package_hash)\n"
       "HTTP : 404\n"
       "TLS : certificate_expired\n"
       "[Code Windows : 5]\n"
       "[Code de confiance : 0x00000001]"},
      // An unknown stage and an unknown TLS reason give no line.
      {{.code = "x", .stage = "download", .tls_reason = "certificate_unknown"},
       "[Code d’erreur] : x"},
      {{.code = "x", .tls_reason = "peer_closed"}, "[Code d’erreur] : x\nTLS : peer_closed"},
      {{.code = "x", .http_status = 0}, "[Code d’erreur] : x\nHTTP : 0"},
  };
  // The lookup is an argument, so the lines can be tested without a real catalogue;
  // UpdatePanelView::diagnostics passes one built on AppStrings.
  for (const Case& c : kCases) EXPECT_EQ(UpdateDiagnostics(c.failure, Looked), c.lines);
}

// Both numbers come in as 64-bit values. Windows errors print unchanged, up to 4294967295, which a
// signed 32-bit type could not hold. Trust statuses print as 32 bits in capital hexadecimal,
// padded to eight digits.
TEST(UpdateDiagnostics, WindowsErrorInDecimalAndTrustStatusAsEightHexDigits) {
  // Plays a catalogue whose translations differ from the source. The two templates must be looked
  // up with {code} still in them; if the number were put in first, neither comparison would match
  // and the French source would come back, which no expected tail accepts. Other texts return
  // unchanged, hence the French first line.
  const auto fill = [](std::string_view source) {
    return std::string(source == "Code Windows : {code}"        ? "Windows: {code}"
                       : source == "Code de confiance : {code}" ? "Trust: {code}"
                                                                : source);
  };
  struct Case {
    std::optional<int64_t> windows_error;
    std::optional<int64_t> trust_status;
    std::string tail;
  };
  // -2146762487 and 0x800B0109 are the same 32 bits read as signed and as unsigned: 4294967296 -
  // 2146762487 = 2148204809, which is 0x800B0109. The value 0xabcdef has six digits, so it gains
  // two leading zeros and its letters become capitals.
  const Case kCases[] = {
      {1223, std::nullopt, "Windows: 1223"},
      {4294967295, std::nullopt, "Windows: 4294967295"},
      {std::nullopt, 1, "Trust: 0x00000001"},
      {std::nullopt, -1, "Trust: 0xFFFFFFFF"},
      {std::nullopt, -2146762487, "Trust: 0x800B0109"},
      {std::nullopt, 0x800B0109, "Trust: 0x800B0109"},
      {std::nullopt, 0xabcdef, "Trust: 0x00ABCDEF"},
  };
  for (const Case& c : kCases) {
    const UpdateFailureFacts failure{
        .code = "c", .windows_error = c.windows_error, .trust_status = c.trust_status};
    // Each row sets one of the two numbers, so the tail is a single line after the code. An extra
    // line for the unset number would break the equality.
    EXPECT_EQ(UpdateDiagnostics(failure, fill), "Code d’erreur : c\n" + c.tail);
  }
}

TEST(UpdateStatusLine, TextIconAndToneOfEachStatus) {
  using T = UpdateTone;
  struct Case {
    S status;
    bool manual;
    bool portable;
    UpdateStatusLine line;
  };
  // kLaunched and kUnsupported appear twice because a flag changes their line. The portable flag
  // swaps the launched text but keeps its icon and tone; the manual flag replaces all three parts
  // of the unsupported line.
  const Case kCases[] = {
      {S::kIdle,
       false,
       false,
       {"Recherchez une nouvelle version de KivoVPN.", "update", T::kSecondary}},
      {S::kChecking, false, false, {"Recherche de mises à jour…", "search", T::kSecondary}},
      {S::kAvailable,
       false,
       false,
       {"Une nouvelle version est disponible.", "new_releases", T::kSecondary}},
      {S::kNoUpdate, false, false, {"Aucune mise à jour disponible.", "check_circle", T::kSuccess}},
      {S::kDownloading,
       false,
       false,
       {"Téléchargement et vérification…", "file_download", T::kSecondary}},
      {S::kReady, false, false, {"La mise à jour est prête.", "check_circle", T::kSuccess}},
      {S::kInstalling,
       false,
       false,
       {"Préparation de l’installation…", "system_update", T::kSecondary}},
      {S::kLaunched,
       false,
       false,
       {"L’installateur est ouvert. Fermez KivoVPN pour continuer.", "system_update",
        T::kSecondary}},
      {S::kLaunched,
       false,
       true,
       {"Fermez KivoVPN pour terminer la mise à jour.", "system_update", T::kSecondary}},
      {S::kError, false, false, {"Échec de la mise à jour", "error", T::kError}},
      {S::kUnsupported,
       false,
       false,
       {"Cette mise à jour n’est pas compatible avec cet ordinateur.", "error", T::kError}},
      {S::kDisabledForTesting,
       false,
       false,
       {"Mises à jour désactivées dans cette version de test.", "info", T::kSecondary}},
      // A release installed by hand is news, not an error.
      {S::kUnsupported,
       true,
       false,
       {"Une nouvelle version est disponible.", "info", T::kSecondary}},
  };
  for (const Case& c : kCases) {
    // Text, icon and tone are compared together. The printed number is the status alone, so for
    // kLaunched and kUnsupported the text tells which of the two rows failed.
    EXPECT_EQ(StatusLineOf(c.status, c.manual, c.portable), c.line) << static_cast<int>(c.status);
  }
}

TEST(UpdateErrorBox, InstallMessageFirstThenAFailureUnlessInstalledByHand) {
  struct Case {
    std::string_view message;
    bool failure;
    bool manual;
    UpdateErrorBox box;
  };
  // The message outranks both flags: the fourth row also has a failure and the fifth is installed
  // by hand, yet both expect kInstallMessage. With no message, the manual flag alone turns the
  // failure box off, as rows two and three show.
  constexpr Case kCases[] = {
      {"", false, false, UpdateErrorBox::kNone},
      {"", true, false, UpdateErrorBox::kFailure},
      {"", true, true, UpdateErrorBox::kNone},
      {"Terminez l’opération VPN en cours avant de mettre à jour.", true, false,
       UpdateErrorBox::kInstallMessage},
      {"Fermez KivoVPN pour terminer la mise à jour.", false, true,
       UpdateErrorBox::kInstallMessage},
  };
  for (const Case& c : kCases) {
    UpdatePanelState state{.has_failure = c.failure, .requires_manual_installation = c.manual};
    // install_message is a view and borrows the row's literal, which outlives the state. A caller
    // that builds the text at run time has to keep its string alive instead.
    state.install_message = c.message;
    // The two flags print as digits after the message, so an ending of 10 means a failure without
    // manual installation.
    EXPECT_EQ(ErrorBoxOf(state), c.box) << c.message << c.failure << c.manual;
  }
}

TEST(UpdateButtons, ShownAndEnabledByStatusAndFlags) {
  struct Case {
    const char* name;
    UpdatePanelState state;
    // Each button reads as {shown, enabled}. A button left out of a row defaults to {false,
    // false}, so a row also checks that the buttons it does not name are hidden and disabled.
    UpdateButtons buttons;
  };
  // Three pairs of rows change one input each. Without can_automatically_update the download
  // button goes although can_update stays true; without has_release an error offers no download;
  // without may_install the install button stays visible but disabled. In the launched row busy is
  // off, so the status itself disables the check. The testing row sets several flags and still
  // expects no button, because that status is decided first.
  const Case kCases[] = {
      {"idle", {.status = S::kIdle}, {.check = {true, true}}},
      {"checking", {.status = S::kChecking, .busy = true}, {.check = {true, false}}},
      {"available",
       {.status = S::kAvailable,
        .has_release = true,
        .can_update = true,
        .can_automatically_update = true},
       {.check = {true, true}, .download = {true, true}}},
      {"available, not automatic",
       {.status = S::kAvailable, .has_release = true, .can_update = true},
       {.check = {true, true}}},
      {"error with a release",
       {.status = S::kError,
        .has_release = true,
        .has_failure = true,
        .can_update = true,
        .can_automatically_update = true},
       {.check = {true, true}, .download = {true, true}}},
      {"error without a release",
       {.status = S::kError,
        .has_failure = true,
        .can_update = true,
        .can_automatically_update = true},
       {.check = {true, true}}},
      {"ready, may install",
       {.status = S::kReady,
        .has_release = true,
        .can_update = true,
        .can_automatically_update = true,
        .may_install = true},
       {.check = {true, true}, .install = {true, true}}},
      {"ready, may not install",
       {.status = S::kReady,
        .has_release = true,
        .can_update = true,
        .can_automatically_update = true},
       {.check = {true, true}, .install = {true, false}}},
      {"installing",
       {.status = S::kInstalling,
        .busy = true,
        .can_update = true,
        .can_automatically_update = true},
       {.check = {true, false}}},
      {"launched", {.status = S::kLaunched, .can_update = true}, {.check = {true, false}}},
      {"manual",
       {.status = S::kUnsupported,
        .has_release = true,
        .has_failure = true,
        .requires_manual_installation = true},
       {.check = {true, true}, .website = {true, true}}},
      {"manual, busy",
       {.status = S::kChecking, .busy = true, .requires_manual_installation = true},
       {.check = {true, false}, .website = {true, false}}},
      {"disabled for testing",
       {.status = S::kDisabledForTesting,
        .has_release = true,
        .can_update = true,
        .can_automatically_update = true,
        .requires_manual_installation = true},
       {}},
  };
  // The name identifies the row, since several rows share a status, such as the two for kReady.
  for (const Case& c : kCases) EXPECT_EQ(ButtonsOf(c.state), c.buttons) << c.name;
}

TEST(FinishVpnOperationLine, OnlyWhenReadyAndRefusedAndNotAlreadyInTheErrorBox) {
  struct Case {
    S status;
    bool can_update;
    bool may_install;
    std::string_view message;
    bool shown;
  };
  // The first row meets every condition. The next three break one each: installing is allowed,
  // can_update is off, the status is not kReady. The last two vary the message: this line's own
  // sentence hides it, because the error box already shows those words, while a different message
  // leaves it visible.
  constexpr Case kCases[] = {
      {S::kReady, true, false, "", true},
      {S::kReady, true, true, "", false},
      {S::kReady, false, false, "", false},
      {S::kAvailable, true, false, "", false},
      {S::kReady, true, false, "Terminez l’opération VPN en cours avant de mettre à jour.", false},
      {S::kReady, true, false, "Fermez KivoVPN pour terminer la mise à jour.", true},
  };
  for (const Case& c : kCases) {
    UpdatePanelState state{
        .status = c.status, .can_update = c.can_update, .may_install = c.may_install};
    // The fifth row spells out the sentence held in kFinishVpnOperationText, so rewording that
    // constant alone makes the row fail.
    state.install_message = c.message;
    EXPECT_EQ(ShowsFinishVpnOperationLine(state), c.shown)
        << static_cast<int>(c.status) << c.can_update << c.may_install << c.message;
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
