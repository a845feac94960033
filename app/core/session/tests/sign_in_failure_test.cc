// The message of a failed sign-in for each kind of failure, by the stage it failed in and the way
// the user signed in.
#include "app/core/session/sign_in_failure.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "app/account/api_exception.h"
#include "app/account/browser_auth_exception.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using S = SignInStage;
using R = SignInRoute;

// Checks the sentence shown for a failed sign-in and the flags of each stage as plain table
// lookups, with no service or controller running. Small helpers wrap a failure in a
// std::exception_ptr, the form SignInFailureMessage takes, and the first test passes each one with
// a stage and a route and compares the whole sentence. The tables often repeat one failure under
// another stage or route, so a row is best read beside its neighbours. The second test checks what
// DescribeSignInStage reports for the five stages those rows use.
std::exception_ptr Reply(int status, std::string code) {
  return std::make_exception_ptr(ApiException(ApiExceptionFields{
      .status_code = status, .error_code = std::move(code), .diagnostic_http_status = status}));
}
// Leaves diagnostic_http_status at its default and names a local cause instead, unlike Reply. The
// two time-out rows rest on that difference: both carry 408 and request_timeout, yet this one
// expects the sentence about a failed network attempt and the Reply one expects kUnreachable.
std::exception_ptr LocalApi(int status, std::string code, std::string cause) {
  return std::make_exception_ptr(ApiException(ApiExceptionFields{
      .status_code = status, .error_code = std::move(code), .local_diagnostic_code = cause}));
}
std::exception_ptr Browser(const char* code) {
  return std::make_exception_ptr(BrowserAuthException(code));
}
// The message and the empty details are the same for every channel failure, so only the code and
// the stage can account for the different sentences expected.
std::exception_ptr Channel(std::string code) {
  return std::make_exception_ptr(ChannelError(std::move(code), "failed", codec::TypedValue()));
}

// The expected sentences are written out here in full, so a changed word in the product text fails
// the comparison until this copy changes too.
constexpr char kInvalidCredentials[] =
    "La connexion au compte a échoué. Vérifiez votre adresse e-mail et votre mot de passe.";
// Expected on both routes when the profile request gets 401 with the code unauthorized. The code
// is matched by case: "Unauthorized" gives kAccepted instead.
constexpr char kExpired[] = "Votre session a expiré. Connectez-vous de nouveau.";
constexpr char kRateLimited[] =
    "Trop de tentatives de connexion. Réessayez dans quelques instants.";
// The general sentence for the stages marked as finalizing, used when the failure has no sentence
// of its own, as with a 503 on the device list or a socket failure during the identity step.
constexpr char kFinalize[] = "Impossible de finaliser la connexion à ce compte. Réessayez.";
constexpr char kAccepted[] =
    "Votre connexion a été acceptée, mais les informations du compte ne peuvent pas être chargées "
    "pour le moment. Réessayez plus tard.";
constexpr char kUnreachable[] =
    "Impossible de joindre le service de connexion. Vérifiez votre connexion Internet puis "
    "réessayez.";
// The general sentence before acceptance: a 500, a reply that cannot be parsed, and a browser
// grant code met on the password route all end here.
constexpr char kUnavailable[] =
    "Le service de connexion est momentanément indisponible. Réessayez plus tard.";
// Reached in two ways: a browser exception whose code has no sentence of its own, and an exchange
// reply that carries browser_auth_invalid_response.
constexpr char kBrowserInvalid[] =
    "La réponse de connexion du navigateur est invalide. Recommencez depuis KivoVPN.";
constexpr char kLoginInBrowser[] =
    "Reconnectez-vous à votre compte dans le navigateur, puis réessayez depuis KivoVPN.";
constexpr char kStorage[] = "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez.";

// The std::exception_ptr lets unrelated exception types share one column. The name only labels a
// failed comparison.
struct Case {
  const char* name;
  std::exception_ptr failure;
  S stage;
  R route;
  std::string text;
};

// The stage can outweigh the error. A 500 internal_error gives kUnavailable at kExchange but
// kAccepted at kProfileRequest, and 401 invalid_credentials blames the password only at kExchange.
// A new sentence needs a row for each stage and route where it should or should not appear.
TEST(SignInFailureMessage, FollowsTheStageTheErrorAndTheRoute) {
  const Case cases[] = {
      {"wrong password", Reply(401, "invalid_credentials"), S::kExchange, R::kPassword,
       kInvalidCredentials},
      // Once accepted, the same code is no longer about the password.
      {"invalid credentials after acceptance", Reply(401, "invalid_credentials"),
       S::kProfileRequest, R::kPassword, kAccepted},
      {"profile unauthorized", Reply(401, "unauthorized"), S::kProfileRequest, R::kPassword,
       kExpired},
      {"Unauthorized is not the code", Reply(401, "Unauthorized"), S::kProfileRequest, R::kPassword,
       kAccepted},
      {"rate limited", Reply(429, "rate_limited"), S::kExchange, R::kPassword, kRateLimited},
      {"time-out before acceptance", LocalApi(408, "request_timeout", "network_timeout"),
       S::kExchange, R::kPassword,
       "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service "
       "est indisponible."},
      {"service time-out reply", Reply(408, "request_timeout"), S::kExchange, R::kPassword,
       kUnreachable},
      {"server error before acceptance", Reply(500, "internal_error"), S::kExchange, R::kPassword,
       kUnavailable},
      {"server error after acceptance", Reply(500, "internal_error"), S::kProfileRequest,
       R::kPassword, kAccepted},
      {"device list fails", Reply(503, "service_unavailable"), S::kDeviceList, R::kPassword,
       kFinalize},
      {"store channel", Channel("secure_storage_write_failed"), S::kTokenSave, R::kPassword,
       kStorage},
      {"identity channel", Channel("wireguard_key_failed"), S::kLocalIdentity, R::kPassword,
       "Impossible de préparer l’identité VPN sécurisée de cet appareil."},
      {"identity held by another session", Channel("runtime_owned_by_another_user"),
       S::kLocalIdentity, R::kPassword,
       "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
       "continuer."},
      {"socket before acceptance",
       std::make_exception_ptr(TransportFailure(FailureKind::kSocket, "refused")), S::kExchange,
       R::kPassword, kUnreachable},
      {"format before acceptance", std::make_exception_ptr(FormatError("bad")), S::kExchange,
       R::kPassword, kUnavailable},
      {"socket while finalizing",
       std::make_exception_ptr(TransportFailure(FailureKind::kSocket, "refused")),
       S::kLocalIdentity, R::kPassword, kFinalize},
      {"browser time-out", Browser(kBrowserAuthTimeout), S::kExchange, R::kBrowser,
       "La demande de connexion a expiré. Ouvrez à nouveau le navigateur depuis KivoVPN."},
      {"browser denial", Browser(kBrowserAuthDenied), S::kExchange, R::kBrowser,
       "La connexion a été annulée dans le navigateur."},
      {"browser launch", Browser(kBrowserAuthLaunchFailed), S::kExchange, R::kBrowser,
       "Le navigateur n’a pas pu être ouvert. Vérifiez votre navigateur par défaut puis "
       "réessayez."},
      {"no callback server", Browser(kBrowserAuthCallbackUnavailable), S::kExchange, R::kBrowser,
       "KivoVPN ne peut pas recevoir la connexion du navigateur sur cet appareil. Réessayez ou "
       "utilisez votre adresse e-mail et votre mot de passe."},
      {"other browser code", Browser("browser_auth_state_mismatch"), S::kExchange, R::kBrowser,
       kBrowserInvalid},
      {"replayed code", Reply(400, "desktop_auth_invalid_grant"), S::kExchange, R::kBrowser,
       "Cette demande de connexion a expiré ou a déjà été utilisée. Recommencez depuis "
       "KivoVPN."},
      {"browser exchange off", Reply(503, "desktop_auth_unavailable"), S::kExchange, R::kBrowser,
       "La connexion par navigateur est momentanément indisponible. Utilisez votre adresse e-mail "
       "et votre mot de passe, ou réessayez plus tard."},
      {"portal login needed", Reply(401, "account_login_required"), S::kExchange, R::kBrowser,
       kLoginInBrowser},
      {"browser unauthorized before acceptance", Reply(401, "unauthorized"), S::kExchange,
       R::kBrowser, kLoginInBrowser},
      {"browser unauthorized after acceptance", Reply(401, "unauthorized"), S::kProfileRequest,
       R::kBrowser, kExpired},
      {"malformed exchange reply", Reply(502, "browser_auth_invalid_response"), S::kExchange,
       R::kBrowser, kBrowserInvalid},
      // The browser's codes mean nothing on the password road.
      {"grant code on the password road", Reply(400, "desktop_auth_invalid_grant"), S::kExchange,
       R::kPassword, kUnavailable},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(SignInFailureMessage(c.failure, c.stage, c.route), c.text) << c.name;
  }
}

// Finalizing implies accepted in these rows, but not the reverse: the profile request is accepted
// and not yet finalizing, which is why it has kAccepted as its general sentence and the later
// stages have kFinalize.
TEST(SignInFailureMessage, StagesCarryTheirTraceStageAndFlags) {
  struct Row {
    S stage;
    std::string trace;
    bool finalizing;
    bool accepted;
  };
  const Row rows[] = {{S::kExchange, "account_authentication", false, false},
                      {S::kProfileRequest, "session_validation", false, true},
                      {S::kLocalIdentity, "local_identity", true, true},
                      {S::kTokenSave, "saved_session_storage", true, true},
                      {S::kDeviceList, "device_catalogue", true, true}};
  for (const Row& row : rows) {
    const SignInStageInfo info = DescribeSignInStage(row.stage);
    EXPECT_EQ(info.trace_stage, row.trace);
    EXPECT_EQ(info.finalizing, row.finalizing) << row.trace;
    EXPECT_EQ(info.accepted, row.accepted) << row.trace;
  }
}

}  // namespace
}  // namespace kivovpn::app
