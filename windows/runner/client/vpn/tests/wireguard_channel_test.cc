// The WireGuard channel through the real messenger: every method on every machine the routing
// tells apart, answered here or handed to the broker unchanged; the account id checks; the stored
// identity answered for its own account only; a local identity replaced or refused.
#include "windows/runner/client/vpn/wireguard_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/client/vpn/tests/vpn_channel_fixture.h"
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"

namespace kivovpn::client::vpn {
namespace {

using broker::BrokerStart;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using engine::MethodResponse;
using testing::Answer;
using testing::ExpectAnswer;
using testing::Expected;
using testing::InactiveMap;
using testing::kAllowed;
using testing::kMachines;
using testing::kNever;
using testing::kNotImplemented;
using testing::kStatusError;
using testing::Local;
using testing::Machine;
using testing::Row;

// Covers the accepted kinds of character: letters of both cases, a digit, a hyphen and an
// underscore. A dot is refused, as "account.7" shows further down.
constexpr std::string_view kAccount = "account-7_B";
constexpr std::string_view kOtherAccount = "account-8";
// Compared with the channel's message character for character, typographic apostrophes included,
// so a change to the channel's wording must be made here too.
constexpr std::string_view kKeyUnavailableText =
    "L’identité sécurisée de cet appareil ne peut pas être utilisée.";
constexpr std::string_view kStorageFailureText =
    "KivoVPN ne peut pas préparer la configuration sécurisée.";

TypedValue Account(std::string_view account_id) { return TypedValueMap{{"accountId", account_id}}; }

// identity_ works on the same store that the channel reads. A test can therefore plant an identity
// behind the channel's back, or check what a call left there.
class WireGuardChannelTest : public testing::VpnChannelFixture {
 protected:
  // Hides the fixture's Call of the same name and fills in this channel's caller, so the tests
  // name only a method and its arguments.
  Answer Call(std::string_view method, std::optional<TypedValue> arguments = std::nullopt) {
    return VpnChannelFixture::Call(caller_, method, std::move(arguments));
  }

  WireGuardChannel channel_{messenger_.host(), Environment()};
  engine::MethodChannel caller_{kWireGuardChannelName, messenger_.app()};
  wireguard::WireGuardIdentity identity_{store_};
};

TEST_F(WireGuardChannelTest, RoutesEveryMethodByTheStateOfTheMachine) {
  TypedValueMap tunnel{{"address", "10.64.0.2/32"}, {"endpoint", "198.51.100.7:51820"}};
  // Each row is a method, its arguments and four expected outcomes. A Local outcome is the value
  // the channel answers itself. The same method can differ by column: isConnected gives a status
  // error, a forwarded call, a local false and again a status error, so a new routing rule has to
  // be thought through for all four.
  const std::vector<Row> rows = {
      {"resolveApiAddresses",
       nullptr,
       {kStatusError, kNever, Local(TypedValueList{}), Local(TypedValueList{})}},
      // No identity is stored: the broker makes it, whatever the machine.
      {"getOrCreatePublicKey", Account(kAccount), {kAllowed, kAllowed, kAllowed, kAllowed}},
      {"prepareIdentityForAccount",
       Account(kAccount),
       {kStatusError, kAllowed, Local(nullptr), kAllowed}},
      // The channel does not look at these arguments; the broker's schema does.
      {"recreateIdentityForAccount",
       Account("account.7"),
       {kAllowed, kAllowed, kAllowed, kAllowed}},
      {"resetIdentity", nullptr, {kStatusError, kAllowed, Local(nullptr), kAllowed}},
      {"prepareConnection",
       TypedValueMap{{"killSwitch", false}},
       {kAllowed, kAllowed, kAllowed, kAllowed}},
      {"connect", tunnel, {kAllowed, kAllowed, kAllowed, kAllowed}},
      // An unreadable service may still be a broker that holds a configuration.
      {"reconnect", nullptr, {kNever, kNever, Local(false), Local(false)}},
      {"disconnect", nullptr, {kStatusError, kAllowed, Local(nullptr), kAllowed}},
      {"suspendForMigration", nullptr, {kStatusError, kAllowed, Local(nullptr), kAllowed}},
      {"isConnected", nullptr, {kStatusError, kNever, Local(false), kStatusError}},
      {"isNetworkProtectionActive", nullptr, {kStatusError, kNever, Local(false), Local(false)}},
      {"networkProtectionStatus",
       nullptr,
       {kStatusError, kNever, Local(InactiveMap()), Local(InactiveMap())}},
      {"collectSnapshot",
       nullptr,
       {kNotImplemented, kNotImplemented, kNotImplemented, kNotImplemented}},
  };
  // prepareIdentityForAccount stores an identity when it is handled locally. If that stayed,
  // getOrCreatePublicKey for the same account would be answered from the store and not forwarded
  // as its row expects, so this hook clears it.
  RunRows(caller_, kWireGuardLane, rows, [this] {
    // The deletion must also succeed when nothing is stored. A failed ASSERT leaves only this
    // lambda, not the whole test.
    ASSERT_EQ(identity_.DeleteWireGuardIdentity(), wireguard::WireGuardFailureCode::kNone);
  });
}

TEST_F(WireGuardChannelTest, AnUnreadableStatusIsLoggedAndAnUnknownCopySaysSo) {
  // Here the installation mode is still readable and only the status is not, which selects the
  // first of the two runtime errors.
  Set(Machine::kStatusUnknown);
  Answer answer = Call("isConnected");
  ASSERT_TRUE(answer.IsError("runtime_status_unavailable"));
  EXPECT_EQ(*answer.response.error.details,
            TypedValue(TypedValueMap{{"win32_error", int64_t{kQueryError}}}));
  // Comparing the whole list also proves that the failure was logged exactly once.
  EXPECT_EQ(diagnostics_.lines,
            std::vector<std::string>{"runtime runtime_status_unavailable 1722"});

  // With the mode itself unavailable the other error is chosen, and the details carry the mode's
  // own error code in place of the query's.
  broker_env_.mode = {InstallationMode::kUnavailable, platform::kErrorAccessDenied};
  answer = Call("networkProtectionStatus");
  ASSERT_TRUE(answer.IsError("runtime_detection_failed"));
  EXPECT_EQ(answer.response.error.message, "Windows could not identify this KivoVPN copy.");
  EXPECT_EQ(*answer.response.error.details,
            TypedValue(TypedValueMap{{"win32_error", int64_t{platform::kErrorAccessDenied}}}));
  // The local identity paths always say the status could not be read.
  EXPECT_TRUE(Call("resetIdentity").IsError("runtime_status_unavailable"));
}

TEST_F(WireGuardChannelTest, RefusesAnAccountIdThatBreaksTheRule) {
  // The last three cases each break one part of the rule: an empty id, 129 characters where 128 is
  // the limit, and a dot.
  const std::vector<std::optional<TypedValue>> arguments = {
      std::nullopt,                     // no map at all
      TypedValueMap{},                  // no account id
      TypedValueMap{{"accountId", 7}},  // not a string
      Account(""),
      Account(std::string(129, 'a')),
      Account("account.7"),
  };
  // The refusal must be the same on every machine, even where the status cannot be read. This
  // shows that the id is checked before the machine's state decides anything.
  for (const Machine machine : kMachines) {
    Set(machine);
    for (const std::string_view method : {"getOrCreatePublicKey", "prepareIdentityForAccount"}) {
      for (const auto& argument : arguments) {
        SCOPED_TRACE(std::string(method) + " " + testing::MachineName(machine));
        const Answer answer = Call(method, argument);
        EXPECT_FALSE(answer.forwarded.has_value());
        ASSERT_TRUE(answer.IsError("key_unavailable"));
        EXPECT_EQ(answer.response.error.message, kKeyUnavailableText);
        // Details may be absent or null; both count as having none.
        EXPECT_FALSE(answer.response.error.details.has_value() &&
                     !answer.response.error.details->IsNull());
      }
    }
  }
  // Across all machines, methods and arguments above, no call got as far as the broker.
  EXPECT_TRUE(transactor_.calls.empty());
  // 128 characters pass.
  Set(Machine::kNoBrokerTunnelStopped);
  EXPECT_EQ(Call("prepareIdentityForAccount", Account(std::string(128, 'a'))).response.kind,
            MethodResponse::Kind::kSuccess);
}

TEST_F(WireGuardChannelTest, AStoredKeyIsAnsweredForItsOwnAccountOnly) {
  std::string stored_key;
  // Stored directly, without the channel, so the key to expect is known before any call.
  ASSERT_EQ(identity_.CreateWireGuardIdentity(kAccount, stored_key),
            wireguard::WireGuardFailureCode::kNone);
  for (const Machine machine : kMachines) {
    SCOPED_TRACE(testing::MachineName(machine));
    Set(machine);
    const Answer own = Call("getOrCreatePublicKey", Account(kAccount));
    // A stored key needs no broker and no readable status, so the answer is local on every
    // machine.
    EXPECT_FALSE(own.forwarded.has_value());
    EXPECT_EQ(own.response.value, TypedValue(stored_key));
    // The other account gets the broker's path and not the stored key, which would tie it to the
    // wrong identity.
    ExpectAnswer(kWireGuardLane, "getOrCreatePublicKey", Account(kOtherAccount),
                 Call("getOrCreatePublicKey", Account(kOtherAccount)), kAllowed);
  }
}

TEST_F(WireGuardChannelTest, PreparesTheIdentityLocallyOnlyWhenNothingElseMayHoldIt) {
  // The only machine in this test: with no broker and the tunnel stopped, the channel may change
  // the store itself.
  Set(Machine::kNoBrokerTunnelStopped);
  std::string other_key;
  ASSERT_EQ(identity_.CreateWireGuardIdentity(kOtherAccount, other_key),
            wireguard::WireGuardFailureCode::kNone);

  // Another account's identity is replaced here, without a broker.
  EXPECT_EQ(Call("prepareIdentityForAccount", Account(kAccount)).response.value, TypedValue());
  std::string key;
  ASSERT_EQ(identity_.LoadWireGuardIdentity(kAccount, key), wireguard::StoredIdentity::kValid);
  // The other account's key pair is not kept under a new account id; a new one is made.
  EXPECT_NE(key, other_key);
  // Prepared again: kept as it is.
  EXPECT_EQ(Call("prepareIdentityForAccount", Account(kAccount)).response.kind,
            MethodResponse::Kind::kSuccess);
  std::string again;
  ASSERT_EQ(identity_.LoadWireGuardIdentity(kAccount, again), wireguard::StoredIdentity::kValid);
  // Preparing twice must not change the key, or a key already handed out for this account would
  // stop matching the store.
  EXPECT_EQ(again, key);
  // Both the replacement and the repeat were done without the broker.
  EXPECT_TRUE(transactor_.calls.empty());

  // A public key that is not a key: refused, and the entry is left as it was.
  ASSERT_TRUE(
      store_.Write(wireguard::kPublicKeyEntry,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("not a key"), 9)));
  // The nine bytes written above are the text without its closing null. The account id still
  // matches, so only the unreadable key can cause the refusal.
  const Answer corrupt = Call("prepareIdentityForAccount", Account(kAccount));
  ASSERT_TRUE(corrupt.IsError("storage_failure"));
  EXPECT_EQ(corrupt.response.error.message, kStorageFailureText);
  platform::SecretBytes entry;
  ASSERT_TRUE(store_.ReadValue(wireguard::kPublicKeyEntry, entry));
  // A refusal must not repair, shorten or delete the entry, so its bytes are compared with what
  // was planted.
  EXPECT_EQ(std::string(entry.begin(), entry.end()), "not a key");
  // A corrupt identity is the broker's to replace when asked for the key.
  ExpectAnswer(kWireGuardLane, "getOrCreatePublicKey", Account(kAccount),
               Call("getOrCreatePublicKey", Account(kAccount)), kAllowed);

  // resetIdentity deletes it here.
  EXPECT_EQ(Call("resetIdentity").response.kind, MethodResponse::Kind::kSuccess);
  // All three entries must go together, since one left behind would be a partial identity.
  EXPECT_FALSE(store_.ReadValue(wireguard::kPublicKeyEntry, entry));
  EXPECT_FALSE(store_.ReadValue(wireguard::kPrivateKeyEntry, entry));
  EXPECT_FALSE(store_.ReadValue(wireguard::kAccountIdEntry, entry));
}

}  // namespace
}  // namespace kivovpn::client::vpn
