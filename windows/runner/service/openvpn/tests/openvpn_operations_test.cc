// The "openvpn." operations' replies that need no tunnel and touch no filter: the name table, the
// argument refusals, the connect checks' refusal and the idle queries, through the real engine.
#include "windows/runner/service/openvpn/openvpn_operations.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/service/openvpn/system_openvpn_module.h"

namespace kivovpn::openvpn {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// The one answer of an operation: "ok", "ok:<bool>", "ok:map", "not_implemented" or the error
// code with its message and whether details came with it.
struct RecordingReply final : codec::MethodReply {
  void Success(std::optional<TypedValue> value) override {
    ++answers;
    if (!value || value->IsNull()) {
      outcome = "ok";
    } else if (const std::optional<bool> flag = value->AsBool()) {
      outcome = *flag ? "ok:true" : "ok:false";
    } else if (const TypedValueMap* map = value->AsMap()) {
      const TypedValue* phase = codec::Find(*map, "phase");
      outcome = "ok:phase=" + (phase && phase->AsString() ? *phase->AsString() : std::string());
    }
  }
  void Error(std::string_view code, std::string_view message,
             std::optional<TypedValue> details) override {
    ++answers;
    outcome = std::string(code) + "|" + std::string(message) + (details ? "|details" : "");
  }
  void NotImplemented() override {
    ++answers;
    outcome = "not_implemented";
  }

  int answers = 0;
  std::string outcome;
};

TypedValueMap ConnectArguments() {
  TypedValueMap arguments;
  for (const char* key : {"certificatePem", "caCertificatePem", "tlsCryptV2ClientKey"}) {
    arguments.emplace(TypedValue(key), TypedValue("-----BEGIN X-----"));
  }
  arguments.emplace(TypedValue("endpoint"), TypedValue("192.0.2.1"));
  arguments.emplace(TypedValue("serverName"), TypedValue("vpn.example.com"));
  arguments.emplace(TypedValue("address"), TypedValue("10.8.0.2/24"));
  arguments.emplace(TypedValue("ciphers"), TypedValue(TypedValueList{TypedValue("AES-256-GCM")}));
  arguments.emplace(TypedValue("dns"), TypedValue(TypedValueList{TypedValue("10.8.0.1")}));
  return arguments;
}

TEST(OpenVpnOperationsTest, RepliesWithoutATunnel) {
  platform::TempRoot root;
  protection::NetworkProtection protection(protection::MakeNetworkProtectionEnvironment(
      [] { return service::ProcessMode::kBroker; }, [](const std::string&) { return 0u; }));
  SystemOpenVpnModule module(root.paths(), protection,
                             native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  OpenVpnOperations& operations = module.operations();

  TypedValueMap only_account;
  only_account.emplace(TypedValue("accountId"), TypedValue("acct-1"));
  TypedValueMap without_dns = ConnectArguments();
  without_dns.erase(TypedValue("dns"));
  TypedValueMap host_name_endpoint = ConnectArguments();
  host_name_endpoint.insert_or_assign(TypedValue("remoteCertTlsServer"), TypedValue(true));
  host_name_endpoint.insert_or_assign(TypedValue("endpoint"), TypedValue("vpn.example.com"));
  const std::string failed = "|OpenVPN operation failed.";
  const struct {
    const char* name;
    TypedValue arguments;
    std::string outcome;
  } cases[] = {
      {"connect", TypedValue(), "not_implemented"},
      {"IsConnected", TypedValue(), "not_implemented"},
      {"isConnected", TypedValue(), "ok:false"},
      // No driver package beside the test program.
      {"isAvailable", TypedValue(), "ok:false"},
      {"isNetworkProtectionActive", TypedValue(), "ok:false"},
      {"networkProtectionStatus", TypedValue(), "ok:phase=inactive"},
      {"reconnect", TypedValue(), "ok:false"},
      {"prepareConnection", TypedValue(TypedValueList{}), "invalid_configuration" + failed},
      {"getOrCreateCsr", TypedValue(only_account), "openvpn_signer_unavailable" + failed},
      {"renewCsr", TypedValue(), "openvpn_signer_unavailable" + failed},
      // Not even read (the engine's status still holds its start value): a rejected profile.
      {"importAndConnect", TypedValue(), "openvpn_profile_rejected" + failed},
      {"importAndConnect", TypedValue(without_dns), "openvpn_profile_rejected" + failed},
      // Parsed, then refused by the checks: the certificate flag defaults to false.
      {"importAndConnect", TypedValue(ConnectArguments()), "openvpn_profile_rejected" + failed},
      {"importAndConnect", TypedValue(host_name_endpoint), "openvpn_profile_rejected" + failed},
  };
  for (const auto& c : cases) {
    RecordingReply reply;
    operations.HandleOpenVpnRequest(codec::MethodCall{c.name, c.arguments}, reply);
    EXPECT_EQ(reply.answers, 1) << c.name;
    EXPECT_EQ(reply.outcome, c.outcome) << c.name;
  }
  EXPECT_TRUE(operations.IsOpenVpnIdle());
}

}  // namespace
}  // namespace kivovpn::openvpn
