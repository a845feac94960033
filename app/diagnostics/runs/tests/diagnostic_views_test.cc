// The page's lines: the API probe's verdict by what it failed with, the check lines with their
// local cause, and the delivery lines of a real queue.
#include "app/diagnostics/runs/diagnostic_views.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/account/api_exception.h"
#include "app/diagnostics/queue/testing/queue_test_rig.h"
#include "app/diagnostics/queue/testing/queued_report_bodies.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app {
namespace {

using testing::QueueTestRig;
using testing::RunTask;
using namespace std::chrono;

// Each row wraps one exception and lists what must come out twice over: in the probe's check and
// failure, and in the page line built from them. Result and label depend on the kind of exception,
// so a 503 answer counts as failed, while a resolver or channel error leaves the verdict at
// unknown.
TEST(DiagnosticViewsTest, TheApiProbeFailureIsJudgedByWhatItFailedWith) {
  const UtcInstant now{};
  const struct {
    std::string name;
    std::exception_ptr error;
    std::string result;
    std::string label;
    std::string code;
    std::optional<int64_t> http_status;
    std::optional<int64_t> windows_error;
  } kCases[] = {
      {"a 503 answer",
       std::make_exception_ptr(ApiException::FromResponse(R"({"error":"service_unavailable"})", now,
                                                          std::nullopt, 503)),
       "failed", "Accès aux services KivoVPN", "service_unavailable", 503, std::nullopt},
      {"the resolver's answer",
       std::make_exception_ptr(
           ApiException::ResolutionUnavailable("api_resolver_invalid_response", 1460)),
       "unknown", "Résolution réseau", "api_resolver_invalid_response", std::nullopt, 1460},
      {"a socket error",
       std::make_exception_ptr(
           TransportFailure(FailureKind::kSocket, "refused", 10061, "connection refused")),
       "failed", "Connexion de l’application", "network_unreachable", std::nullopt, 10061},
      {"a time-out", std::make_exception_ptr(TransportFailure(FailureKind::kTimeout, "slow")),
       "failed", "Connexion de l’application", "request_timeout", std::nullopt, std::nullopt},
      {"a TLS failure", std::make_exception_ptr(TransportFailure(FailureKind::kTls, "bad cert")),
       "failed", "Connexion de l’application", "tls_handshake_failed", std::nullopt, std::nullopt},
      {"a malformed answer", std::make_exception_ptr(FormatError("Bad.")), "failed",
       "Connexion de l’application", "invalid_api_response", std::nullopt, std::nullopt},
      {"a channel error", std::make_exception_ptr(ChannelError("runtime_detection_failed", "busy")),
       "unknown", "Moteur VPN", "runtime_detection_failed", std::nullopt, std::nullopt},
      {"anything else", std::make_exception_ptr(std::runtime_error("?")), "unknown",
       "Vérification technique", "unexpected_error", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    // The 42 is an arbitrary duration that has to come back untouched as duration_ms, whatever the
    // exception; the age is 0 because the probe has only just ended.
    const ApiProbeFailure probe = ApiProbeFailureOf(c.error, 42);
    EXPECT_EQ(probe.check.at("result"), c.result) << c.name;
    EXPECT_EQ(probe.check.at("duration_ms"), 42) << c.name;
    EXPECT_EQ(probe.check.at("age_ms"), 0) << c.name;
    EXPECT_EQ(probe.failure.code, c.code) << c.name;
    // Only the answer that carried a status fills http_status, and only the resolver and socket
    // rows carry a Windows error. The other rows expect nullopt, so a missing number must stay
    // missing and not turn into 0.
    EXPECT_EQ(probe.failure.http_status, c.http_status) << c.name;
    EXPECT_EQ(probe.failure.windows_error, c.windows_error) << c.name;
    // The page shows the line with the local cause behind it.
    const std::vector<DiagnosticCheckView> views =
        DiagnosticChecks(Json{{"checks", Json::array({probe.check})}}, probe.failure, {});
    // An assertion that stops the test here keeps views[0] below from indexing an empty vector.
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views[0].label, c.label) << c.name;
    EXPECT_EQ(views[0].result, c.result) << c.name;
    // The local failure's code wins over the check's own. In the channel error row the check says
    // runtime_status_unavailable, as the last assertion of this test shows, yet the line must read
    // runtime_detection_failed.
    EXPECT_EQ(views[0].code, c.code) << c.name;
    EXPECT_EQ(views[0].http_status, c.http_status) << c.name;
  }
  // The engine's own code is reported under the runtime's name.
  EXPECT_EQ(
      ApiProbeFailureOf(std::make_exception_ptr(ChannelError("runtime_detection_failed", "")), 1)
          .check.at("code"),
      "runtime_status_unavailable");
}

// Six entries go in and four lines come out, in their original order: the bare string and the
// entry with an unknown id are dropped without disturbing their neighbours. The indexes below
// therefore count the surviving lines, so proxy_settings is views[3] although it is the sixth
// entry.
TEST(DiagnosticViewsTest, CheckLinesTakeTheirLocalCauseAndSkipWhatIsNoCheck) {
  const Json result = {
      {"checks",
       Json::array(
           {{{"id", "api_reachability"}, {"result", "passed"}, {"age_ms", 0}},
            {{"id", "service_availability"}, {"result", "unknown"}, {"code", "request_timeout"}},
            {{"id", "dns"}, {"result", "failed"}, {"code", "network_unreachable"}},
            "not a check",
            {{"id", "no_such_check"}, {"result", "passed"}},
            {{"id", "proxy_settings"}, {"result", "skipped"}}})}};
  // This cause has the same code as the service_availability entry, request_timeout, and goes in
  // as the third argument; the second, which the probe test fills with the API probe's failure,
  // stays empty here.
  const LocalDiagnosticFailure native{.code = "request_timeout", .windows_error = 1460};
  const std::vector<DiagnosticCheckView> views = DiagnosticChecks(result, std::nullopt, native);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].label, "Accès aux services KivoVPN");
  EXPECT_EQ(views[0].age_ms, 0);
  EXPECT_EQ(views[1].label, "Moteur VPN");
  EXPECT_EQ(views[1].code, "request_timeout");
  // The check in the JSON has no Windows error, so 1460 can only have come from the local cause.
  EXPECT_EQ(views[1].windows_error, 1460);
  EXPECT_EQ(views[2].label, "Configuration DNS");
  // Without a local cause of its own, the DNS line shows network_unreachable as the broader
  // network_error. The socket row of the probe test keeps network_unreachable, because there the
  // code comes from the local failure.
  EXPECT_EQ(views[2].code, "network_error");
  // The service's 1460 must not leak into another check's line.
  EXPECT_EQ(views[2].windows_error, std::nullopt);
  // A known id may still end on the general label, the same one an unexpected exception gets in
  // the probe test.
  EXPECT_EQ(views[3].label, "Vérification technique");
  // A missing result and a "checks" member that is no array both give an empty list, not an
  // exception.
  EXPECT_TRUE(DiagnosticChecks(std::nullopt, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(DiagnosticChecks(Json{{"checks", 3}}, std::nullopt, std::nullopt).empty());

  // TlsReason() filters the raw text: a reason it knows is returned as it is, while "odd" gives
  // nullopt even though the raw field still holds it.
  DiagnosticCheckView tls{.raw_tls_reason = "certificate_expired"};
  EXPECT_EQ(tls.TlsReason(), "certificate_expired");
  tls.raw_tls_reason = "odd";
  EXPECT_EQ(tls.TlsReason(), std::nullopt);
}

// One controller goes through three reports, and each stage builds on the queue and the receipts
// left by the one before, so the order of the blocks matters: the first report is delivered, the
// second is stopped and the third is paused.
TEST(DiagnosticViewsTest, DeliveryLinesShowTheQueueThenTheServicesIds) {
  QueueTestRig rig;
  rig.Bind(QueueTestRig::kEmail, rig.SignIn());
  DiagnosticsController& controller = rig.controller();
  const FrozenDiagnosticReport first =
      testing::SimpleReport(testing::ReportId(1), QueueTestRig::CreatedText(0), true);
  // RunTask drives the coroutine to its end, so the report is already queued when the lines are
  // read. The generation is fetched anew for each Enqueue.
  ASSERT_TRUE(RunTask(controller.Enqueue(first, controller.generation())));
  std::vector<DiagnosticDeliveryView> views = DiagnosticDeliveries(controller, true);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].report_id, first.report_id());
  EXPECT_EQ(views[0].status_text, "Rapport en attente d’envoi.");
  EXPECT_TRUE(views[0].pending);
  EXPECT_TRUE(views[0].retryable);
  // The same pending report loses its retry when the flag is false, so retryable depends on the
  // caller as well as on the entry.
  EXPECT_FALSE(DiagnosticDeliveries(controller, false)[0].retryable);

  // Delivered: the service's own id, not the one the report was sent with.
  rig.Deliver();
  views = DiagnosticDeliveries(controller, true);
  // Still one line: the delivered report has left the queue and its receipt has taken its place,
  // so it is not shown twice.
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(controller.receipts().size(), 1u);
  EXPECT_EQ(views[0].report_id, controller.receipts()[0].report_id);
  EXPECT_NE(views[0].report_id, first.report_id());
  EXPECT_EQ(views[0].status_text, "Rapport reçu par le serveur.");
  EXPECT_FALSE(views[0].pending);
  EXPECT_FALSE(views[0].retryable);

  // Stopped by the service, and paused by a refused session.
  rig.service().Faults().Add(
      "POST", "/v1/diagnostics",
      {.status = 404, .body = R"({"error":"not_found"})", .instead_of_operation = true});
  const FrozenDiagnosticReport second =
      testing::SimpleReport(testing::ReportId(2), QueueTestRig::CreatedText(1), true);
  ASSERT_TRUE(RunTask(controller.Enqueue(second, controller.generation())));
  rig.Deliver();
  views = DiagnosticDeliveries(controller, true);
  // The stopped report comes first because queued entries precede receipts; the first report's
  // receipt makes up the second line.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].status_text, "Envoi arrêté. Consultez l’assistance.");
  EXPECT_FALSE(views[0].retryable);
  // A stopped report still counts as pending, since it was never delivered, but the caller's true
  // flag does not make it retryable.
  EXPECT_TRUE(views[0].pending);

  // The tokens are revoked before the third report is sent, so this delivery meets a refused
  // session and not the 404 that stopped the second one.
  rig.service().State().RevokeTokens(QueueTestRig::kEmail);
  const FrozenDiagnosticReport third =
      testing::SimpleReport(testing::ReportId(3), QueueTestRig::CreatedText(2), true);
  ASSERT_TRUE(RunTask(controller.Enqueue(third, controller.generation())));
  rig.Deliver();
  views = DiagnosticDeliveries(controller, true);
  ASSERT_EQ(views.size(), 3u);
  // The stopped report keeps index 0 and the paused one follows it at index 1, which pushes the
  // receipt to the end of the three lines.
  EXPECT_EQ(views[1].status_text, "Envoi suspendu : reconnectez-vous au même compte.");
  // Retrying is not offered here either; the text asks for a new sign-in to the same account
  // instead.
  EXPECT_FALSE(views[1].retryable);
}

// The document names no id of its own: the delivery line's is the one to quote. Everything else
// stays as exported, in order; what is no report is shown unchanged.
TEST(DiagnosticViewsTest, TheDocumentLeavesTheReportIdToTheDeliveryLine) {
  const FrozenDiagnosticReport report =
      testing::SimpleReport(testing::ReportId(1), QueueTestRig::CreatedText(0), true);
  Json exported = report.ToJson();
  const std::string shown = DiagnosticDocumentText(exported.dump(2));
  // Both the member's name and its value are searched for, so an id left behind under another key
  // would be caught too.
  EXPECT_EQ(shown.find("report_id"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(report.report_id()), std::string::npos) << shown;
  exported.erase("report_id");
  // Erasing the member from the same object and dumping it with the same indent gives the exact
  // text expected, which also pins the order and layout of the remaining members.
  EXPECT_EQ(shown, exported.dump(2));

  const Json not_collected = {{"status", "not_collected"}, {"support", {{"schema_version", 1}}}};
  // "[1, 2]" is valid JSON, but an indented dump would spread it over several lines; equality
  // shows that the original text is returned, not a parsed and rewritten copy.
  for (const std::string& text :
       {not_collected.dump(2), std::string("not json"), std::string("[1, 2]"), std::string()}) {
    EXPECT_EQ(DiagnosticDocumentText(text), text) << text;
  }
}

}  // namespace
}  // namespace kivovpn::app
