/*
 * Runs the dispatcher against a fake environment and checks what a client and the surrounding
 * units can observe: the decoded reply, the owner left behind, the shutdown flag, the calls that
 * reached a module and the diagnostics written. Most rules sit in one table, where a row sets up
 * the world before the request, the handler's behaviour and the runtime state it leaves. The
 * smaller tests after it cover what the table has no column for, namely the stage order, the
 * ownership flags given to the snapshot, the reasons for a failed collection and the invalidation
 * count.
 */
#include "windows/runner/service/dispatch/dispatch_broker_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/broker/broker_operation.h"
#include "windows/runner/service/dispatch/runtime_owner.h"
#include "windows/runner/service/dispatch/tests/fake_dispatch_environment.h"

namespace kivovpn::dispatch {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// Both accounts have the "S-1-22-1-<uid>" form and differ only in the last digit, so an owner
// check that compared less than the whole text would mix them up.
constexpr std::string_view kAlice = "S-1-22-1-1000";
constexpr std::string_view kBob = "S-1-22-1-1001";

// Expected under two different codes in the table, one for another owner and one for an unowned
// runtime that is not known to be idle.
constexpr std::string_view kAuthorize = "Windows could not authorize control of the VPN runtime.";
constexpr std::string_view kMaintenance = "KivoVPN is being updated. Retry after setup completes.";

// kEmpty ignores the row's method altogether, while kArgumentsNotTaken keeps the method and sends
// an argument map it does not accept.
enum class Body { kWellFormed, kEmpty, kArgumentsNotTaken };

TypedValue Map(std::initializer_list<std::pair<std::string_view, TypedValue>> entries) {
  TypedValueMap map;
  // emplace keeps the first value of a repeated key, so a list with a duplicate would silently
  // lose the later entry.
  for (const auto& [key, value] : entries) map.emplace(TypedValue(key), value);
  return TypedValue(std::move(map));
}

// Arguments each operation's schema accepts; null for the operations that take none.
TypedValue ArgumentsFor(std::string_view method) {
  // The arguments must satisfy the schema even in rows that expect a refusal; otherwise the reply
  // would be invalid_request and the gate under test would never be reached.
  if (method == "wireguard.connect") {
    return Map({{"address", TypedValue("10.64.0.2/32")},
                {"serverPublicKey", TypedValue("q3Rv0pX7y4gN8m1S2yZ5bJp6f0iW4kQ2hV9cT1eL0Ek=")},
                {"endpoint", TypedValue("198.18.0.1:51820")},
                {"dns", TypedValue(TypedValueList{TypedValue("10.64.0.1")})},
                {"allowedIps", TypedValue(TypedValueList{TypedValue("0.0.0.0/0")})}});
  }
  if (method == "wireguard.getOrCreatePublicKey") return Map({{"accountId", TypedValue("a-1")}});
  if (method == "wireguard.prepareConnection") return Map({{"killSwitch", TypedValue(true)}});
  // A method without a branch above is sent with no arguments. A new row for an operation with
  // required arguments needs its own branch first.
  return TypedValue();
}

std::vector<uint8_t> RequestBody(std::string_view method, Body body) {
  const codec::MethodCallCodec codec;
  switch (body) {
    case Body::kEmpty:
      return {};
    case Body::kArgumentsNotTaken:
      // An empty map is not the same as no arguments: wireguard.disconnect wants a null, so even a
      // map without entries is refused.
      return codec.EncodeMethodCall(method, TypedValue(TypedValueMap{}));
    case Body::kWellFormed:
      break;
  }
  const TypedValue arguments = ArgumentsFor(method);
  // A null value becomes an absent optional, which is how the codec is told that the call has no
  // arguments.
  return codec.EncodeMethodCall(method, arguments.IsNull() ? std::nullopt
                                                           : std::optional<TypedValue>(arguments));
}

// The defaults describe an undisturbed request: kAlice calls a broker, nobody owns the runtime, it
// is idle and the handler succeeds. A row therefore names only what differs. Designated
// initializers must follow the declaration order, so moving a field here breaks rows that use it.
struct Case {
  std::string_view label;
  std::string_view method;
  Body body = Body::kWellFormed;
  std::string_view caller = kAlice;
  // Empty means that nobody owns the runtime, since RuntimeOwner tests its text for emptiness.
  std::string_view owner_before = "";
  bool maintenance = false;
  bool policy_verified = true;
  // The state that the claim sees before the module runs; it matters only for a state-changing
  // request without an earlier owner.
  FakeRuntime runtime = FakeRuntime::kIdle;
  bool bind_succeeds = true;
  FakeHandler handler = FakeHandler::kSucceeds;
  // The state that the release step sees once the module has run. Left idle by default, it lets a
  // disconnect clear the owner without the row saying so.
  FakeRuntime runtime_after = FakeRuntime::kIdle;
  ServingMode mode = ServingMode::kBroker;
  FakeSnapshot snapshot = FakeSnapshot::kCollected;
  // Expected.
  std::string_view code = "";  // empty: a success envelope
  // Compared only when `code` is set; a success envelope has no message to check.
  std::string_view message = "";
  std::string_view details_stage = "";  // empty: no details
  // The prefix names the module that was called and the rest is the method as the module got it,
  // without its protocol prefix.
  std::string_view dispatched = "";     // "wireguard:<name>"; empty: no module ran
  std::string_view owner_after = "";
  // Three values are needed because an absent key differs from a false one: the two
  // networkProtectionStatus operations must carry the key even when the caller owns the runtime.
  int owned_by_another = -1;  // the success map's "ownedByAnotherUser": -1 absent, 0, 1
  // "started" means that the request was decoded but answered before the module step; empty means
  // that it was turned away before any operation was recorded.
  std::string_view final_status = "";  // the last-operation status last written; empty: none
  bool shutdown = false;
  // A failure without a code leaves the space after the event in place, so the expected line ends
  // in a blank.
  std::string_view log_line = "";  // the one native log line written ("area event code")
};

// Rows often come in pairs that differ in one condition. In the two failed connects without an
// owner, kAlice claims an idle runtime and the handler reports an error, so the release step looks
// at the state again: idle clears the owner, active protection leaves kAlice in place. With kAlice
// as owner beforehand, the same failure skips that step, because the claim was not made by this
// request.
const Case kCases[] = {
    // Bodies that are not one valid call.
    {.label = "empty body", .method = "wireguard.connect", .body = Body::kEmpty,
     .code = "invalid_request", .message = "Invalid broker request."},
    {.label = "unknown operation", .method = "wireguard.bogus",
     .code = "invalid_request", .message = "Invalid broker request."},
    {.label = "arguments for an operation without", .method = "wireguard.disconnect",
     .body = Body::kArgumentsNotTaken,
     .code = "invalid_request", .message = "Invalid broker request."},

    // broker.shutdown comes before every gate.
    {.label = "shutdown in a broker", .method = "broker.shutdown", .caller = "",
     .maintenance = true, .final_status = "started", .shutdown = true},
    {.label = "shutdown in the service", .method = "broker.shutdown", .mode = ServingMode::kService,
     .code = "not_implemented", .message = "Unsupported broker operation.",
     .final_status = "started"},

    {.label = "caller account missing", .method = "wireguard.connect", .caller = "",
     .code = "runtime_status_unavailable", .message = "Windows account is unavailable.",
     .final_status = "started"},

    // The snapshot passes every later gate.
    {.label = "snapshot while another owns, in maintenance", .method = "diagnostics.collectSnapshot",
     .owner_before = kBob, .maintenance = true, .policy_verified = false,
     .owner_after = kBob, .final_status = "started"},
    {.label = "snapshot collection throws", .method = "diagnostics.collectSnapshot",
     .snapshot = FakeSnapshot::kThrowsRuntimeError, .code = "runtime_status_unavailable",
     .message = "Windows diagnostics are unavailable.", .final_status = "started",
     .log_line = "diagnostics snapshot_failed "},

    // Maintenance, for each class of operation.
    {.label = "maintenance: wireguard.disconnect", .method = "wireguard.disconnect",
     .owner_before = kAlice, .maintenance = true,
     .dispatched = "wireguard:disconnect", .final_status = "succeeded"},
    {.label = "maintenance: openvpn.disconnect", .method = "openvpn.disconnect",
     .owner_before = kAlice, .maintenance = true,
     .dispatched = "openvpn:disconnect", .final_status = "succeeded"},
    {.label = "maintenance: read-only", .method = "wireguard.isConnected", .maintenance = true,
     .dispatched = "wireguard:isConnected", .final_status = "succeeded"},
    {.label = "maintenance, another owner: OpenVPN's availability", .method = "openvpn.isAvailable",
     .owner_before = kBob, .maintenance = true, .dispatched = "openvpn:isAvailable",
     .owner_after = kBob, .final_status = "succeeded"},
    {.label = "maintenance: address lookup", .method = "wireguard.resolveApiAddresses",
     .maintenance = true, .code = "maintenance_in_progress", .message = kMaintenance,
     .final_status = "started"},
    {.label = "maintenance: connect", .method = "wireguard.connect", .maintenance = true,
     .code = "maintenance_in_progress", .message = kMaintenance, .final_status = "started"},
    {.label = "maintenance: resetIdentity", .method = "wireguard.resetIdentity",
     .owner_before = kAlice, .maintenance = true, .code = "maintenance_in_progress",
     .message = kMaintenance, .owner_after = kAlice, .final_status = "started"},

    // Filtering policy not verifiable.
    {.label = "unverified policy: read-only", .method = "wireguard.isConnected",
     .policy_verified = false, .code = "runtime_status_unavailable",
     .message = "Windows could not verify the VPN filtering policy.", .final_status = "started"},
    {.label = "unverified policy: OpenVPN's availability", .method = "openvpn.isAvailable",
     .policy_verified = false, .code = "runtime_status_unavailable",
     .message = "Windows could not verify the VPN filtering policy.", .final_status = "started"},
    {.label = "unverified policy: claim refused", .method = "wireguard.connect",
     .policy_verified = false, .code = "runtime_status_unavailable", .message = kAuthorize,
     .final_status = "started"},

    // Another account owns the runtime.
    {.label = "other owner: connect", .method = "wireguard.connect", .owner_before = kBob,
     .code = "runtime_owned_by_another_user", .message = kAuthorize, .owner_after = kBob,
     .final_status = "started"},
    {.label = "other owner: status", .method = "wireguard.networkProtectionStatus",
     .owner_before = kBob, .dispatched = "wireguard:networkProtectionStatus",
     .owner_after = kBob, .owned_by_another = 1, .final_status = "succeeded"},
    {.label = "own runtime: status", .method = "openvpn.networkProtectionStatus",
     .owner_before = kAlice, .dispatched = "openvpn:networkProtectionStatus",
     .owner_after = kAlice, .owned_by_another = 0, .final_status = "succeeded"},
    {.label = "other owner: address lookup", .method = "wireguard.resolveApiAddresses",
     .owner_before = kBob, .code = "runtime_owned_by_another_user",
     .message = "The VPN is managed by another Windows account.", .owner_after = kBob,
     .final_status = "started"},
    {.label = "no owner: address lookup claims nothing", .method = "wireguard.resolveApiAddresses",
     .dispatched = "wireguard:resolveApiAddresses", .final_status = "succeeded"},

    // Nobody owns the runtime.
    {.label = "no owner, OpenVPN worker active", .method = "wireguard.connect",
     .runtime = FakeRuntime::kOpenVpnWorkerActive, .code = "runtime_status_unavailable",
     .message = kAuthorize, .final_status = "started"},
    {.label = "no owner, protection active", .method = "wireguard.prepareConnection",
     .runtime = FakeRuntime::kProtectionActive, .code = "runtime_status_unavailable",
     .message = kAuthorize, .final_status = "started"},
    {.label = "no owner, tunnel state unknown", .method = "openvpn.reconnect",
     .runtime = FakeRuntime::kTunnelUnknown, .code = "runtime_status_unavailable",
     .message = kAuthorize, .final_status = "started"},
    {.label = "no owner: identity operation claims for the request only",
     .method = "wireguard.getOrCreatePublicKey", .dispatched = "wireguard:getOrCreatePublicKey",
     .final_status = "succeeded"},
    {.label = "no owner: connect keeps the claim", .method = "wireguard.connect",
     .runtime_after = FakeRuntime::kProtectionActive, .dispatched = "wireguard:connect",
     .owner_after = kAlice, .final_status = "succeeded"},
    {.label = "no owner: failed connect left idle", .method = "wireguard.connect",
     .handler = FakeHandler::kFails, .code = kFakeHandlerErrorCode,
     .message = "Échec de la connexion.", .dispatched = "wireguard:connect",
     .final_status = "failed"},
    {.label = "no owner: failed connect left protection up", .method = "wireguard.connect",
     .handler = FakeHandler::kFails, .runtime_after = FakeRuntime::kProtectionActive,
     .code = kFakeHandlerErrorCode, .message = "Échec de la connexion.",
     .dispatched = "wireguard:connect", .owner_after = kAlice, .final_status = "failed"},
    {.label = "no owner: claim undone when the filtering owner cannot be bound",
     .method = "wireguard.connect", .bind_succeeds = false, .code = "runtime_status_unavailable",
     .message = "Windows could not bind the VPN filtering owner.", .final_status = "started"},
    {.label = "owner: bind failure keeps the earlier owner", .method = "wireguard.connect",
     .owner_before = kAlice, .bind_succeeds = false, .code = "runtime_status_unavailable",
     .message = "Windows could not bind the VPN filtering owner.", .owner_after = kAlice,
     .final_status = "started"},
    {.label = "no owner: read-only never claims", .method = "openvpn.isConnected",
     .dispatched = "openvpn:isConnected", .final_status = "succeeded"},
    {.label = "no owner: OpenVPN exception", .method = "openvpn.reconnect",
     .handler = FakeHandler::kThrows, .code = "openvpn_connection_failed",
     .message = "OpenVPN operation failed.", .details_stage = "openvpn_native_exception",
     .dispatched = "openvpn:reconnect", .final_status = "failed"},
    {.label = "owner: OpenVPN exception with the tunnel left up", .method = "openvpn.disconnect",
     .owner_before = kAlice, .handler = FakeHandler::kThrows,
     .runtime_after = FakeRuntime::kOpenVpnWorkerActive, .code = "openvpn_connection_failed",
     .message = "OpenVPN operation failed.", .details_stage = "openvpn_native_exception",
     .dispatched = "openvpn:disconnect", .owner_after = kAlice, .final_status = "failed"},

    // The owner's own requests.
    {.label = "owner: disconnect leaving idle releases", .method = "wireguard.disconnect",
     .owner_before = kAlice, .runtime = FakeRuntime::kProtectionActive,
     .dispatched = "wireguard:disconnect", .final_status = "succeeded"},
    {.label = "owner: disconnect leaving protection keeps", .method = "wireguard.disconnect",
     .owner_before = kAlice, .runtime = FakeRuntime::kProtectionActive,
     .runtime_after = FakeRuntime::kProtectionActive, .dispatched = "wireguard:disconnect",
     .owner_after = kAlice, .final_status = "succeeded"},
    {.label = "owner: failed operation keeps a runtime held before", .method = "wireguard.connect",
     .owner_before = kAlice, .handler = FakeHandler::kFails, .code = kFakeHandlerErrorCode,
     .message = "Échec de la connexion.", .dispatched = "wireguard:connect",
     .owner_after = kAlice, .final_status = "failed"},
    {.label = "owner: identity operation keeps", .method = "wireguard.getOrCreatePublicKey",
     .owner_before = kAlice, .dispatched = "wireguard:getOrCreatePublicKey",
     .owner_after = kAlice, .final_status = "succeeded"},
};

TEST(DispatchBrokerRequest, AppliesTheGatesAndOwnerRules) {
  const codec::MethodCallCodec codec;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new fake for each row keeps recorded calls and log lines from leaking into the next one,
    // so whole lists can be compared below.
    FakeDispatchEnvironment fake;
    fake.caller = std::string(c.caller);
    fake.maintenance = c.maintenance;
    fake.policy_verified = c.policy_verified;
    fake.runtime = c.runtime;
    fake.bind_succeeds = c.bind_succeeds;
    fake.handler = c.handler;
    fake.runtime_after_handler = c.runtime_after;
    fake.snapshot = c.snapshot;
    RuntimeOwner owner{std::string(c.owner_before)};
    // Starts false, so a row that expects no shutdown also shows that the dispatcher left the flag
    // alone.
    bool shutdown = false;

    // The dispatcher takes a span, so the bytes need an owner that lives through the call.
    const std::vector<uint8_t> request = RequestBody(c.method, c.body);
    const platform::SecretBytes reply =
        DispatchBrokerRequest(request, shutdown, c.mode, owner, fake.Environment());

    const codec::DecodedEnvelope envelope = codec.DecodeEnvelope(reply);
    // The ASSERT lines here and below leave the whole test on a mismatch, so the rows after it do
    // not run; the EXPECT lines let the loop go on.
    if (c.code.empty()) {
      ASSERT_EQ(envelope.kind, codec::EnvelopeKind::kSuccess);
      const TypedValueMap* map = envelope.result.AsMap();
      // A success that carries no map, such as the one for broker.shutdown, counts as having no
      // flag instead of being dereferenced.
      const TypedValue* owned = map ? codec::Find(*map, "ownedByAnotherUser") : nullptr;
      if (c.owned_by_another < 0) {
        EXPECT_EQ(owned, nullptr);
      } else {
        ASSERT_NE(owned, nullptr);
        EXPECT_EQ(owned->AsBool(), c.owned_by_another == 1);
      }
    } else {
      ASSERT_EQ(envelope.kind, codec::EnvelopeKind::kError);
      EXPECT_EQ(envelope.error.code, c.code);
      EXPECT_EQ(envelope.error.message, c.message);
      if (c.details_stage.empty()) {
        EXPECT_FALSE(envelope.error.details.has_value());
      } else {
        // The whole map is compared, so an additional detail next to the stage fails the row too.
        EXPECT_EQ(envelope.error.details, Map({{"stage", TypedValue(c.details_stage)}}));
      }
    }
    // A released owner reads as empty text, which is also the default of `owner_after`.
    EXPECT_EQ(owner.Get(), c.owner_after);
    EXPECT_EQ(shutdown, c.shutdown);
    if (c.log_line.empty()) {
      EXPECT_TRUE(fake.log_lines.empty());
    } else {
      EXPECT_EQ(fake.log_lines, std::vector<std::string>{std::string(c.log_line)});
    }

    // The module got the name after its prefix and the request's own arguments.
    if (c.dispatched.empty()) {
      EXPECT_TRUE(fake.handled.empty());
    } else {
      // Comparing the full list also proves that exactly one module call was made and that the
      // other module stayed out of it.
      ASSERT_EQ(fake.handled, std::vector<std::string>{std::string(c.dispatched)});
      EXPECT_EQ(fake.handled_arguments, ArgumentsFor(c.method));
    }
    // The connected probe follows a normal return of either module. A handler that fails through
    // its reply still counts as returned and gives 1; one that throws gives 0.
    const bool returned = !c.dispatched.empty() && c.handler != FakeHandler::kThrows;
    EXPECT_EQ(fake.connected_probes, returned ? 1 : 0);

    // Only a request that reached a module has its completion and error recorded.
    const std::string method(c.method);
    std::vector<std::string> operations;
    // The list is rebuilt from the single final status. For a failed connect it becomes
    // "wireguard.connect=started" and then "wireguard.connect=failed"; for a refused one only the
    // first entry remains.
    if (!c.final_status.empty()) operations.push_back(method + "=started");
    if (!c.final_status.empty() && c.final_status != "started") {
      operations.push_back(method + "=" + std::string(c.final_status));
      // The error is recorded after a success as well, with nothing behind the equals sign, as in
      // "wireguard.disconnect=".
      EXPECT_EQ(fake.last_errors, std::vector<std::string>{method + "=" + std::string(c.code)});
    } else {
      EXPECT_TRUE(fake.last_errors.empty());
    }
    EXPECT_EQ(fake.last_operations, operations);
  }
}

// Uses a read-only operation, which passes the gates with neither a claim nor an owner, so the
// list shows just the decoding stage and the pair around the module.
TEST(DispatchBrokerRequest, WritesTheStagesAroundTheModule) {
  FakeDispatchEnvironment fake;
  RuntimeOwner owner;
  bool shutdown = false;
  DispatchBrokerRequest(RequestBody("openvpn.isConnected", Body::kWellFormed), shutdown,
                        ServingMode::kService, owner, fake.Environment());
  EXPECT_EQ(fake.stages,
            (std::vector<std::string>{"request_decoded", "openvpn_dispatch", "openvpn_complete"}));
}

TEST(DispatchBrokerRequest, TellsTheSnapshotWhoOwnsTheRuntime) {
  FakeDispatchEnvironment fake;
  bool shutdown = false;
  RuntimeOwner other{std::string(kBob)};
  DispatchBrokerRequest(RequestBody("diagnostics.collectSnapshot", Body::kWellFormed), shutdown,
                        ServingMode::kService, other, fake.Environment());
  // The recorded text is the caller followed by the two flags, owner_is_caller and
  // owned_by_another_user. With kBob as owner and kAlice calling, that is 0 and 1.
  EXPECT_EQ(fake.snapshot_request, "S-1-22-1-1000 0 1");
  RuntimeOwner own{std::string(kAlice)};
  DispatchBrokerRequest(RequestBody("diagnostics.collectSnapshot", Body::kWellFormed), shutdown,
                        ServingMode::kService, own, fake.Environment());
  // Swapping the owner for the caller flips both flags. An unowned runtime would give 0 for both,
  // which is why the dispatcher passes two values and not one.
  EXPECT_EQ(fake.snapshot_request, "S-1-22-1-1000 1 0");
}

// A free-form exception is in the rule table above; these are the other ways a collection fails.
TEST(DispatchBrokerRequest, LogsWhyASnapshotFailed) {
  struct SnapshotCase {
    FakeSnapshot snapshot;
    std::string_view log_line;
  };
  // kNone fails without an exception, so its code is empty; the system error is logged by its
  // number in decimal and the lack of memory by a fixed word.
  const SnapshotCase cases[] = {
      {FakeSnapshot::kNone, "diagnostics snapshot_failed "},
      {FakeSnapshot::kThrowsSystemError, "diagnostics snapshot_failed 24"},
      {FakeSnapshot::kThrowsBadAlloc, "diagnostics snapshot_failed out_of_memory"},
  };
  const codec::MethodCallCodec codec;
  for (const SnapshotCase& c : cases) {
    // The expected log line serves as the label, since it differs in each of these cases.
    SCOPED_TRACE(c.log_line);
    FakeDispatchEnvironment fake;
    fake.snapshot = c.snapshot;
    RuntimeOwner owner;
    bool shutdown = false;
    const codec::DecodedEnvelope envelope = codec.DecodeEnvelope(
        DispatchBrokerRequest(RequestBody("diagnostics.collectSnapshot", Body::kWellFormed),
                              shutdown, ServingMode::kService, owner, fake.Environment()));
    // The client gets the same answer whatever the cause; the checks up to the log line hold the
    // reply fixed while the logged code varies.
    ASSERT_EQ(envelope.kind, codec::EnvelopeKind::kError);
    EXPECT_EQ(envelope.error.code, "runtime_status_unavailable");
    EXPECT_EQ(envelope.error.message, "Windows diagnostics are unavailable.");
    // No details are expected, so the cause appears in the log line alone and not in the reply.
    EXPECT_FALSE(envelope.error.details.has_value());
    EXPECT_EQ(fake.log_lines, std::vector<std::string>{std::string(c.log_line)});
    // The snapshot writes no completion to the last-operation and last-error files.
    EXPECT_EQ(fake.last_operations, std::vector<std::string>{"diagnostics.collectSnapshot=started"});
    EXPECT_TRUE(fake.last_errors.empty());
  }
}

// Both requests share one fake, so its counters add up: the read-only call must leave them at zero
// before the connect is allowed to raise them.
TEST(DispatchBrokerRequest, InvalidatesTheSnapshotBeforeStateChanges) {
  FakeDispatchEnvironment fake;
  RuntimeOwner owner;
  bool shutdown = false;
  DispatchBrokerRequest(RequestBody("wireguard.isConnected", Body::kWellFormed), shutdown,
                        ServingMode::kService, owner, fake.Environment());
  EXPECT_EQ(fake.invalidations, 0);
  DispatchBrokerRequest(RequestBody("wireguard.connect", Body::kWellFormed), shutdown,
                        ServingMode::kService, owner, fake.Environment());
  // Exactly one, although the connect also claims the runtime and binds the owner: one
  // state-changing request invalidates once.
  EXPECT_EQ(fake.invalidations, 1);
  // A single entry shows that the connect bound its caller as the filtering owner and that the
  // read-only request before it bound nobody.
  EXPECT_EQ(fake.bound_owners, std::vector<std::string>{std::string(kAlice)});
}

}  // namespace
}  // namespace kivovpn::dispatch
