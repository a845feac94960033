// The "wireguard." operations answered by the real installed service: the signed kivovpn-service
// installed in a private machine root and started in a scratch network namespace (its protection
// puts real nftables rules where it runs), asked frame by frame by the signed stand-in desktop
// client, each reply decoded as the desktop client decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;
using codec::DecodedEnvelope;
using codec::EnvelopeKind;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kInvalidRequestText = "Invalid broker request.";
constexpr std::string_view kInvalidConfiguration = "invalid_configuration";
constexpr std::string_view kInvalidConfigurationText =
    "La configuration reçue du service VPN est invalide.";
constexpr std::string_view kKeyUnavailable = "key_unavailable";
constexpr std::string_view kKeyUnavailableText =
    "L’identité sécurisée de cet appareil ne peut pas être utilisée.";

constexpr std::string_view kAccount = "account-7_B";
constexpr std::string_view kServerKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// What one reply must be. A success compares its value unless it answers a public key: those are
// compared by `key`, the same label standing for the same key and different labels for different
// keys.
struct Expected {
  EnvelopeKind kind = EnvelopeKind::kSuccess;
  std::string_view code;
  std::string_view message;
  TypedValue value;
  std::string_view key;
};

struct Step {
  std::string method;
  std::optional<TypedValue> arguments;
  Expected expected;
};

Expected Value(TypedValue value) {
  Expected expected;
  expected.value = std::move(value);
  return expected;
}

Expected Key(std::string_view label) {
  Expected expected;
  expected.key = label;
  return expected;
}

Expected Failure(std::string_view code, std::string_view message) {
  Expected expected;
  expected.kind = EnvelopeKind::kError;
  expected.code = code;
  expected.message = message;
  return expected;
}

TypedValueMap Account(std::string_view account_id) { return {{"accountId", account_id}}; }

TypedValueMap ProtectionStatus(bool active, bool kill_switch, std::string_view phase) {
  return {{"active", active},
          {"killSwitch", kill_switch},
          {"phase", phase},
          {"ownedByAnotherUser", false}};
}

// A connect request every check of the schema lets through, with `key` as the server's key.
TypedValueMap Tunnel(std::string_view key) {
  return {{"address", "10.64.0.2/32"},
          {"serverPublicKey", key},
          {"endpoint", "198.51.100.7:51820"},
          {"dns", TypedValueList{"10.64.0.1"}},
          {"allowedIps", TypedValueList{"0.0.0.0/0"}}};
}

// The first requests: the protection prepared, as the desktop client starts a connection.
std::vector<Step> PreparingSteps() {
  return {
      // The request schema refuses a null argument before the module sees it.
      {"wireguard.prepareConnection", std::nullopt, Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.prepareConnection", TypedValueMap{}, Value(nullptr)},
      {"wireguard.isNetworkProtectionActive", std::nullopt, Value(true)},
      {"wireguard.networkProtectionStatus", std::nullopt,
       Value(ProtectionStatus(true, true, "prepared"))},
  };
}

// The rest, in order: the service keeps its state from one request to the next.
std::vector<Step> Steps() {
  TypedValueMap mistyped = Tunnel(kServerKey);
  mistyped.insert_or_assign(TypedValue("address"), TypedValue(int32_t{10}));
  TypedValueMap missing = Tunnel(kServerKey);
  missing.erase(TypedValue("endpoint"));
  TypedValueMap endpoint_without_port = Tunnel(kServerKey);
  endpoint_without_port.insert_or_assign(TypedValue("endpoint"), TypedValue("198.51.100.7"));
  const std::string too_long(129, 'a');
  return {
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("first")},
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("first")},
      // Over the schema's 128 bytes, or no account at all: the schema refuses them.
      {"wireguard.getOrCreatePublicKey", Account(too_long),
       Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.getOrCreatePublicKey", TypedValueMap{},
       Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.getOrCreatePublicKey", TypedValueMap{{"accountId", true}},
       Failure(kInvalidRequest, kInvalidRequestText)},
      // Strings the schema passes and the account rule refuses.
      {"wireguard.getOrCreatePublicKey", Account("account.7"),
       Failure(kKeyUnavailable, kKeyUnavailableText)},
      {"wireguard.getOrCreatePublicKey", Account(""),
       Failure(kKeyUnavailable, kKeyUnavailableText)},
      {"wireguard.prepareIdentityForAccount", Account("account 7"),
       Failure(kKeyUnavailable, kKeyUnavailableText)},
      // The refused requests left the identity alone.
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("first")},
      {"wireguard.prepareIdentityForAccount", Account(kAccount), Value(nullptr)},
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("first")},
      {"wireguard.recreateIdentityForAccount", Account(kAccount), Value(nullptr)},
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("recreated")},

      {"wireguard.connect", TypedValueMap{}, Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.connect", missing, Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.connect", mistyped, Failure(kInvalidRequest, kInvalidRequestText)},
      {"wireguard.connect", std::nullopt, Failure(kInvalidRequest, kInvalidRequestText)},
      // Well formed, and refused by the connect's own checks before it touches anything.
      {"wireguard.connect", Tunnel("not a key"),
       Failure(kInvalidConfiguration, kInvalidConfigurationText)},
      {"wireguard.connect", Tunnel(std::string(44, 'A')),  // no padding
       Failure(kInvalidConfiguration, kInvalidConfigurationText)},
      {"wireguard.connect", endpoint_without_port,
       Failure(kInvalidConfiguration, kInvalidConfigurationText)},
      {"wireguard.reconnect", std::nullopt, Value(false)},
      {"wireguard.isConnected", std::nullopt, Value(false)},

      {"wireguard.suspendForMigration", std::nullopt, Value(nullptr)},
      {"wireguard.isNetworkProtectionActive", std::nullopt, Value(true)},
      {"wireguard.disconnect", std::nullopt, Value(nullptr)},
      {"wireguard.isNetworkProtectionActive", std::nullopt, Value(false)},
      {"wireguard.networkProtectionStatus", std::nullopt,
       Value(ProtectionStatus(false, false, "inactive"))},
      {"wireguard.resetIdentity", std::nullopt, Value(nullptr)},
      {"wireguard.getOrCreatePublicKey", Account(kAccount), Key("after reset")},
      // The namespace has no DNS server to ask.
      {"wireguard.resolveApiAddresses", std::nullopt,
       Failure("api_bootstrap_unavailable", "API bootstrap resolution failed.")},
      // A name outside the schema never reaches the module.
      {"wireguard.nope", std::nullopt, Failure(kInvalidRequest, kInvalidRequestText)},
  };
}

// The public keys answered, each with the label of its step.
using Keys = std::vector<std::pair<std::string_view, std::string>>;

bool IsBase64Key(const std::string& text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return text.size() == 44 && text.back() == '=' &&
         text.find_first_not_of(kAlphabet) == text.size() - 1;
}

// Every file of that name anywhere under `folder`.
std::vector<fs::path> FindFiles(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) found.push_back(entry.path());
  }
  return found;
}

class WireGuardOperationsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = platform::ScratchNamespace::Create(reason);
    if (!scratch_) return platform::MissingPrerequisite(reason);
    service_ = std::make_unique<host::testing::ServiceInNamespace>(scratch_->name());
  }

  // Relays the steps and checks each reply; the public keys answered go to `keys`, by label.
  void ExpectReplies(const std::vector<Step>& steps, Keys& keys) const {
    std::vector<host::testing::RelayedCall> calls;
    for (const Step& step : steps) calls.push_back({step.method, step.arguments});
    const std::vector<DecodedEnvelope> replies = service_->Relay(calls);
    ASSERT_EQ(replies.size(), steps.size());
    for (size_t index = 0; index < steps.size(); ++index) {
      const Expected& expected = steps[index].expected;
      const DecodedEnvelope& reply = replies[index];
      SCOPED_TRACE(::testing::Message() << steps[index].method << " (" << index << ")");
      ASSERT_EQ(reply.kind, expected.kind) << reply.error.code << ": " << reply.error.message;
      if (expected.kind == EnvelopeKind::kError) {
        EXPECT_EQ(reply.error.code, expected.code);
        EXPECT_EQ(reply.error.message, expected.message);
        EXPECT_FALSE(reply.error.details.has_value());
      } else if (!expected.key.empty()) {
        const std::string* key = reply.result.AsString();
        ASSERT_TRUE(key);
        EXPECT_TRUE(IsBase64Key(*key)) << *key;
        keys.emplace_back(expected.key, *key);
      } else {
        EXPECT_EQ(reply.result, expected.value);
      }
    }
  }

  std::unique_ptr<platform::ScratchNamespace> scratch_;
  // Declared after the namespace: it is uninstalled while the namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
};

TEST_F(WireGuardOperationsServiceTest, TheInstalledServiceAnswersEveryOperation) {
  ASSERT_TRUE(service_->Install());
  const std::string own_table = "inet kivovpn_process_" + std::to_string(service_->process_id());

  Keys keys;
  ExpectReplies(PreparingSteps(), keys);
  // The kill switch is in force in the namespace (the kernel lists tables as they were made).
  ASSERT_EQ(service_->OurTables(), (std::vector<std::string>{"table inet kivovpn",
                                                             "table inet kivovpn_guard",
                                                             "table " + own_table}));
  EXPECT_NE(service_->RuleLines("inet kivovpn"), std::vector<std::string>{});

  ExpectReplies(Steps(), keys);
  for (const auto& [label, key] : keys) {
    for (const auto& [other_label, other_key] : keys) {
      EXPECT_EQ(label == other_label, key == other_key) << label << " and " << other_label;
    }
  }

  // Disconnected and reset: no configuration file, no persistent table, and the service's guard
  // and own tables, which live as long as its process, hold no rule.
  EXPECT_EQ(FindFiles(service_->root().path(), "KivoVPN.conf"), std::vector<fs::path>{});
  EXPECT_EQ(service_->OurTables(), service_->TablesAtRest());
  EXPECT_EQ(service_->PolicyRulesAtRest(), std::vector<std::string>{});

  // The service served all of it without a fault, and once uninstalled nothing of ours is left
  // in the namespace.
  ASSERT_TRUE(service_->Stop());
  EXPECT_TRUE(service_->Uninstall());
  EXPECT_TRUE(service_->WaitUntilNoTableOfOurs())
      << ::testing::PrintToString(service_->OurTables());
}

}  // namespace
}  // namespace kivovpn::wireguard
