// The subscription check before connecting and the account panel's reload against the local
// account service (real HTTPS on loopback, virtual time): what each answer or failure lets the
// connection do, the one request both share, and the runtime states that ask nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using ::testing::Contains;
using A = ScriptedAnswer;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
constexpr char kSubscriptionPath[] = "/v1/billing/subscription";
constexpr char kDefaultText[] =
    "Les informations de votre abonnement ne peuvent pas être chargées pour le moment. Réessayez.";
constexpr char kOtherSessionText[] =
    "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
    "continuer.";
constexpr char kUnconfirmedText[] =
    "L’état du VPN ne peut pas être confirmé pour le moment. Réessayez dans quelques instants.";

// Both renewal flags are fixed at false, so two cases built with this helper can differ in nothing
// but status and has_access.
account_service::Json SubscriptionJson(const std::string& status, bool has_access) {
  return {{"status", status},
          {"has_access", has_access},
          {"renews_automatically", false},
          {"cancel_at_period_end", false}};
}

// Builds the fault for an error answer, for example Refusal(503, "service_unavailable") has the
// body {"error":"service_unavailable"}. The code is pasted into the JSON as it stands, so it must
// contain no quote or backslash.
RouteFault Refusal(int status, const std::string& code) {
  RouteFault fault{.status = status, .body = R"({"error":")" + code + R"("})"};
  fault.instead_of_operation = true;
  return fault;
}

// Keeps one local service, one account and one token for the whole test, while the looped tests
// put a new controller rig in rig_ for each case. Whatever the service logged therefore outlives a
// rig, whereas the profile and the scripted store answers set here are gone once rig_ is replaced.
class SubscriptionCheckTest : public ::testing::Test {
 protected:
  // The account has to exist before the login below can give a token. That login goes straight to
  // the service's state rather than through the client, so it needs no controller. The token is
  // then scripted as the store's answer to "read", because RefreshSubscription takes no token
  // argument.
  SubscriptionCheckTest() {
    RequireCoreApplication();
    local_.service().State().AddAccount({kEmail, kPassword, "Ada"});
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    const account_service::ServiceReply reply = local_.service().State().Handle(
        {"POST",
         {"v1", "auth", "login"},
         "",
         nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()});
    token_ = reply.body->at("access_token").get<std::string>();
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    rig_->store.Script("read", A::Value(token_));
  }
  // Destroys the rig while the service, the trace and the token are still whole. Without it the
  // members would go in reverse order of declaration, and token_ would be gone before the
  // controller.
  ~SubscriptionCheckTest() override { rig_.reset(); }

  platform::SecretBytes Token() const {
    return platform::SecretBytes(token_.begin(), token_.end());
  }
  // Counts over the whole log of the service, across all rigs of a test. A looped test that
  // expects requests must take the count before its case and compare with that. The target is
  // matched exactly, so a path with a query string would not be counted.
  size_t SubscriptionRequests() {
    size_t count = 0;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == "GET" && request.target == kSubscriptionPath) ++count;
    }
    return count;
  }
  // The result goes out through a reference, so the caller's variable must outlive the task. It
  // stays empty until the check returns, which lets a test tell "answered false" from "did not
  // answer". The temporary token lives until the awaited call is over, since a temporary lasts to
  // the end of its full expression even across a suspension.
  QCoro::Task<> Check(VpnOperationId operation, std::optional<bool>& into) {
    into = co_await peer().CheckSubscriptionBeforeConnection(Token(), operation);
  }
  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }

  // Declared ahead of the service and the rig, so it is constructed before both and destroyed
  // after both.
  RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::string token_;
};

TEST_F(SubscriptionCheckTest, ThePreflightStopsOnlyOnTheServicesRefusal) {
  // The defaults describe a check that lets the connection go on: access granted, status still
  // kPreparing, no issue, no text. A case names what differs from that, so an omitted field is
  // still an expectation and is compared below.
  struct Case {
    std::string name;
    account_service::Json subscription = SubscriptionJson("active", true);
    std::optional<RouteFault> fault = std::nullopt;
    bool stall = false;
    bool may_go_on = true;
    VpnStatus status = VpnStatus::kPreparing;
    std::optional<DeviceEnrollmentIssueKind> issue = std::nullopt;
    std::optional<std::string> panel_text = std::nullopt;
    int session_expiries = 0;
    std::optional<std::string> trace = std::nullopt;
  };
  // Being let through does not mean that access was confirmed: the unknown status, the 503 and the
  // stalled reply all go on. The two failures put a text in the panel but leave the status at
  // kPreparing. The three that stop end in kError with an issue and no panel text.
  const std::vector<Case> cases = {
      {.name = "a status this client does not know",
       .subscription = SubscriptionJson("trialing_plus", true),
       .trace = "account completed access_unknown"},
      {.name = "access", .trace = "account completed access_allowed"},
      {.name = "expired without access",
       .subscription = SubscriptionJson("expired", false),
       .may_go_on = false,
       .status = VpnStatus::kError,
       .issue = DeviceEnrollmentIssueKind::kSubscriptionRequired,
       .trace = "account completed access_denied"},
      {.name = "401 from the service",
       .fault = Refusal(401, "unauthorized"),
       .may_go_on = false,
       .status = VpnStatus::kError,
       .issue = DeviceEnrollmentIssueKind::kSessionExpired,
       .session_expiries = 1},
      {.name = "403 subscription_required from the service",
       .fault = Refusal(403, "subscription_required"),
       .may_go_on = false,
       .status = VpnStatus::kError,
       .issue = DeviceEnrollmentIssueKind::kSubscriptionRequired},
      {.name = "503", .fault = Refusal(503, "service_unavailable"), .panel_text = kDefaultText},
      {.name = "a stalled reply runs out of time",
       .fault = RouteFault{.delay_before_headers = std::chrono::hours(1)},
       .stall = true,
       .panel_text = kDefaultText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller starts with session_epoch 0 and no issue, so the expectations are absolute
    // values and the 401 case cannot leak into the 403 case after it. The token is handed to the
    // check directly, which is why the store is not scripted again here.
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    // The trace outlives the rigs. Uncleared, an event from an earlier case could satisfy the
    // Contains checks below.
    trace_.Clear();
    local_.service().State().SetSubscription(kEmail, c.subscription);
    if (c.fault) local_.service().Faults().Add("GET", kSubscriptionPath, *c.fault);
    // Taken before the check starts, because the service's log still holds the requests of the
    // earlier cases.
    const size_t requests_before = SubscriptionRequests();
    const VpnOperationId operation = peer().machine().Begin(VpnStatus::kPreparing);

    std::optional<bool> may_go_on;
    const Started check(Check(operation, may_go_on));
    if (c.stall) {
      // Virtual time may move only once the request has reached the service; advanced earlier, it
      // could pass before the request's time limit was set. Five minutes is well short of the one
      // hour of delay, so the case expects the client's own limit to end the wait, not a late
      // reply.
      ASSERT_TRUE(TurnLoopUntil([&] { return SubscriptionRequests() > requests_before; }));
      rig_->timers.Advance(std::chrono::minutes(5));
    }
    ASSERT_TRUE(check.Finish());

    EXPECT_EQ(may_go_on, c.may_go_on);
    EXPECT_EQ(controller().vpn_status(), c.status);
    // Presence is compared first, so that a missing or unexpected issue is reported as a failure
    // and the kind is read only where both sides have one.
    EXPECT_EQ(controller().enrollment_issue().has_value(), c.issue.has_value());
    if (c.issue && controller().enrollment_issue()) {
      EXPECT_EQ(controller().enrollment_issue()->kind, *c.issue);
    }
    // An answer without access and a 403 subscription_required must leave the same diagnostic
    // error, although one is a successful reply and the other a refusal.
    if (c.issue == DeviceEnrollmentIssueKind::kSubscriptionRequired) {
      ASSERT_TRUE(peer().last_diagnostic_error().has_value());
      EXPECT_EQ(peer().last_diagnostic_error()->code(), "subscription_required");
      EXPECT_EQ(peer().last_diagnostic_error()->domain(), "api");
      EXPECT_EQ(peer().last_diagnostic_error()->stage(), "enrollment");
    }
    EXPECT_EQ(controller().subscription_message(), c.panel_text);
    EXPECT_EQ(controller().session_epoch(), c.session_expiries);
    EXPECT_FALSE(controller().isLoadingSubscription());
    // Exactly one request more, for the failures too: the check does not retry after a 503 or a
    // time-out.
    EXPECT_EQ(SubscriptionRequests(), requests_before + 1);
    if (c.trace) {
      EXPECT_THAT(trace_.events(), Contains(*c.trace));
    }
    // An expiry ends the session the check began in.
    EXPECT_THAT(trace_.events(),
                Contains(c.session_expiries > 0 ? "account finished superseded"
                                                : "account finished current_session"));
  }
}

TEST_F(SubscriptionCheckTest, ThePanelJoinsTheRunningPreflight) {
  const VpnOperationId operation = peer().machine().Begin(VpnStatus::kPreparing);
  std::optional<bool> may_go_on;
  const Started check(Check(operation, may_go_on));
  // Read before the event loop is turned by the test, so the check must raise the loading flag as
  // soon as it is started. The panel's refresh below therefore begins while the check is under
  // way.
  EXPECT_TRUE(controller().isLoadingSubscription());
  const Started panel(controller().RefreshSubscription());
  ASSERT_TRUE(check.Finish());
  ASSERT_TRUE(panel.Finish());

  EXPECT_EQ(may_go_on, true);
  // An absolute count works here because googletest builds a new fixture, and with it a new
  // service log, for each test.
  EXPECT_EQ(SubscriptionRequests(), 1u);
  ASSERT_TRUE(controller().subscription().has_value());
  EXPECT_EQ(controller().subscription()->status, SubscriptionStatus::kActive);
  EXPECT_FALSE(controller().isLoadingSubscription());
}

TEST_F(SubscriptionCheckTest, ThePanelRefreshKeepsOrEndsTheSession) {
  struct Case {
    std::string name;
    std::optional<RouteFault> fault;
    bool has_subscription;
    std::optional<std::string> text;
    int session_expiries;
  };
  // The 503 and the 401 both leave the panel without a subscription, but only the 503 explains
  // itself with a text. After the 401 the session epoch moves from 0 to 1 and the message stays
  // empty.
  const Case cases[] = {
      {"an answer", std::nullopt, true, std::nullopt, 0},
      {"503", Refusal(503, "service_unavailable"), false, kDefaultText, 0},
      {"401 ends the session", Refusal(401, "unauthorized"), false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    // The script made in the constructor went away with the old rig. The refresh needs the token
    // from the store, so it is scripted again.
    rig_->store.Script("read", A::Value(token_));
    if (c.fault) local_.service().Faults().Add("GET", kSubscriptionPath, *c.fault);

    RunTask(controller().RefreshSubscription());

    EXPECT_EQ(controller().subscription().has_value(), c.has_subscription);
    EXPECT_EQ(controller().subscription_message(), c.text);
    EXPECT_EQ(controller().session_epoch(), c.session_expiries);
    EXPECT_FALSE(controller().isLoadingSubscription());
  }
}

TEST_F(SubscriptionCheckTest, ARuntimeNotReadyAsksNothing) {
  struct Case {
    std::string name;
    std::function<void(AppControllerPeer&)> arrange;
    std::string text;
  };
  // Both states are set on the controller itself and a token is available, so the missing request
  // comes from the runtime state and not from a missing session.
  const Case cases[] = {
      {"held by another session",
       [](AppControllerPeer& peer) {
         peer.SetLastProtectionStatus(VpnProtocol::kWireGuard,
                                      {.active = true, .owned_by_another_user = true});
       },
       kOtherSessionText},
      {"a tunnel state not confirmed",
       [](AppControllerPeer& peer) { peer.SetTunnelStateUnconfirmed(true); }, kUnconfirmedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    peer().SetProfile(UserProfile{.user_id = "user-1", .email = kEmail, .first_name = "Ada"});
    rig_->store.Script("read", A::Value(token_));
    c.arrange(peer());

    RunTask(controller().RefreshSubscription());

    EXPECT_EQ(controller().subscription_message(), c.text);
    // Zero holds over the whole loop: a request sent in the first case would make the second one
    // fail as well.
    EXPECT_EQ(SubscriptionRequests(), 0u);
    EXPECT_FALSE(controller().isLoadingSubscription());
  }
}

TEST_F(SubscriptionCheckTest, AnAccessSeenAgainClearsTheSubscriptionCard) {
  local_.service().State().SetSubscription(kEmail, SubscriptionJson("expired", false));
  const VpnOperationId operation = peer().machine().Begin(VpnStatus::kPreparing);
  std::optional<bool> may_go_on;
  const Started check(Check(operation, may_go_on));
  ASSERT_TRUE(check.Finish());
  // Ends the command before the refresh, so the status that has to return to kDisconnected is the
  // one left by a finished check, not that of a running operation.
  peer().machine().Finish(operation);
  // Shows that the error and the card are really there. Otherwise the expectations at the end
  // could pass on a controller that had nothing to clear.
  ASSERT_EQ(controller().vpn_status(), VpnStatus::kError);
  ASSERT_TRUE(controller().enrollment_issue().has_value());

  local_.service().State().SetSubscription(kEmail, SubscriptionJson("active", true));
  RunTask(controller().RefreshSubscription());

  EXPECT_EQ(controller().enrollment_issue(), std::nullopt);
  EXPECT_EQ(peer().last_diagnostic_error(), std::nullopt);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
}

TEST_F(SubscriptionCheckTest, AnAbandonedPreflightSettlesTheStatus) {
  struct Case {
    std::string name;
    std::function<void(AppControllerPeer&)> arrange;
    VpnStatus status;
  };
  // kDisconnected needs nothing held at all, and kBlocked needs a kill switch known to be active.
  // Whatever else is held or unsure ends in kError: the retained protocol alone, without a
  // protection status, is not enough for kBlocked.
  const Case cases[] = {
      {"nothing held", [](AppControllerPeer&) {}, VpnStatus::kDisconnected},
      {"a kill switch blocking traffic",
       [](AppControllerPeer& peer) {
         peer.SetRetainedProtocol(VpnProtocol::kOpenVpn);
         peer.SetLastProtectionStatus(VpnProtocol::kOpenVpn, {.active = true, .kill_switch = true});
       },
       VpnStatus::kBlocked},
      {"a retained protection that does not block",
       [](AppControllerPeer& peer) { peer.SetRetainedProtocol(VpnProtocol::kOpenVpn); },
       VpnStatus::kError},
      {"a tunnel up",
       [](AppControllerPeer& peer) { peer.SetActiveProtocol(VpnProtocol::kWireGuard); },
       VpnStatus::kError},
      {"a verification pending", [](AppControllerPeer& peer) { peer.SetVerificationPending(true); },
       VpnStatus::kError},
      {"held by another session",
       [](AppControllerPeer& peer) {
         peer.SetLastProtectionStatus(VpnProtocol::kWireGuard,
                                      {.active = true, .owned_by_another_user = true});
       },
       VpnStatus::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own, without the local service: settling the status is tested apart from any
    // subscription request.
    ControllerTestRig rig;
    const VpnOperationId operation = rig.peer.machine().Begin(VpnStatus::kPreparing);
    c.arrange(rig.peer);
    RunTask(rig.peer.FinishAbandonedSubscriptionPreflight(operation));
    EXPECT_EQ(rig.controller->vpn_status(), c.status);
  }
  // A command that moved on keeps its own status.
  ControllerTestRig rig;
  // No second Begin follows, so the id is still the latest one handed out. What shows that the
  // command has moved on is its status, which is no longer kPreparing.
  const VpnOperationId stale = rig.peer.machine().Begin(VpnStatus::kPreparing);
  rig.peer.SetStatus(VpnStatus::kConnecting);
  RunTask(rig.peer.FinishAbandonedSubscriptionPreflight(stale));
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnecting);
}

}  // namespace
}  // namespace kivovpn::app::testing
