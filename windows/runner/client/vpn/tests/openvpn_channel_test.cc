// The OpenVPN channel through the real messenger: every method on every machine the routing tells
// apart; the certificate requests kept in this client's store as OVI1 records, per slot, reused
// for the same account and device, older entries taken over; the local profile deletion.
#include "windows/runner/client/vpn/openvpn_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/client/vpn/tests/vpn_channel_fixture.h"
#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"

namespace kivovpn::client::vpn {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;
using testing::Answer;
using testing::InactiveMap;
using testing::kAllowed;
using testing::kLocalRequest;
using testing::kNever;
using testing::kNotImplemented;
using testing::kStatusError;
using testing::Local;
using testing::Machine;
using testing::Row;

constexpr std::string_view kCurrentEntry = "openvpn_identity_v1";
constexpr std::string_view kPendingEntry = "openvpn_pending_identity_v1";
constexpr std::string_view kAccount = "account-7_B";
constexpr std::string_view kDevice = "device_1";

TypedValue Ids(std::string_view account_id, std::string_view device_id) {
  return TypedValueMap{{"accountId", account_id}, {"deviceId", device_id}};
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The four fields of an OVI1 record read by its layout: "OVI1", then each field after its
// 32-bit little-endian length; empty when the record has another shape.
std::vector<std::string> RecordFields(const platform::SecretBytes& record) {
  if (record.size() < 4 || std::string(record.begin(), record.begin() + 4) != "OVI1") return {};
  std::vector<std::string> fields;
  size_t at = 4;
  while (fields.size() < 4) {
    if (record.size() - at < 4) return {};
    const uint32_t length = record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
                            static_cast<uint32_t>(record[at + 3]) << 24;
    at += 4;
    if (record.size() - at < length) return {};
    fields.emplace_back(record.begin() + at, record.begin() + at + length);
    at += length;
  }
  return at == record.size() ? fields : std::vector<std::string>{};
}

class OpenVpnChannelTest : public testing::VpnChannelFixture {
 protected:
  Answer Call(std::string_view method, std::optional<TypedValue> arguments = std::nullopt) {
    return VpnChannelFixture::Call(caller_, method, std::move(arguments));
  }
  std::string Request(std::string_view method, std::string_view account_id,
                      std::string_view device_id) {
    const Answer answer = Call(method, Ids(account_id, device_id));
    EXPECT_FALSE(answer.forwarded.has_value());
    const std::string* pem = answer.response.value.AsString();
    return pem ? *pem : std::string();
  }
  std::vector<std::string> Stored(std::string_view entry) const {
    platform::SecretBytes record;
    if (!store_.ReadValue(entry, record)) return {};
    return RecordFields(record);
  }

  bool available_ = true;
  OpenVpnChannel channel_{messenger_.host(), Environment(), [this] { return available_; }};
  engine::MethodChannel caller_{kOpenVpnChannelName, messenger_.app()};
};

TEST_F(OpenVpnChannelTest, RoutesEveryMethodByTheStateOfTheMachine) {
  const TypedValueMap connect{{"endpoint", "198.51.100.7:1194"}, {"ipv6Enabled", true}};
  const std::vector<Row> rows = {
      // The broker makes the tunnel: a running one answers for itself.
      {"isAvailable", nullptr, {Local(true), kNever, Local(true), Local(true)}},
      {"getOrCreateCsr",
       Ids(kAccount, kDevice),
       {kLocalRequest, kLocalRequest, kLocalRequest, kLocalRequest}},
      {"renewCsr",
       Ids(kAccount, kDevice),
       {kLocalRequest, kLocalRequest, kLocalRequest, kLocalRequest}},
      // An unreadable service may be a broker whose engine must stop too.
      {"deleteProfile", nullptr, {kNever, kNever, Local(nullptr), Local(nullptr)}},
      {"prepareConnection",
       TypedValueMap{{"dnsProtection", false}},
       {kAllowed, kAllowed, kAllowed, kAllowed}},
      {"importAndConnect", connect, {kAllowed, kAllowed, kAllowed, kAllowed}},
      {"reconnect", nullptr, {kStatusError, kNever, Local(false), Local(false)}},
      {"disconnect", nullptr, {kStatusError, kNever, Local(nullptr), Local(nullptr)}},
      {"suspendForMigration", nullptr, {kStatusError, kNever, Local(nullptr), Local(nullptr)}},
      {"isConnected", nullptr, {kStatusError, kNever, Local(false), Local(false)}},
      {"isNetworkProtectionActive", nullptr, {kStatusError, kNever, Local(false), Local(false)}},
      {"networkProtectionStatus",
       nullptr,
       {kStatusError, kNever, Local(InactiveMap()), Local(InactiveMap())}},
      {"getOrCreatePublicKey",
       nullptr,
       {kNotImplemented, kNotImplemented, kNotImplemented, kNotImplemented}},
  };
  RunRows(caller_, kOpenVpnLane, rows, [] {});
  available_ = false;
  Set(Machine::kNoBrokerTunnelStopped);
  EXPECT_EQ(Call("isAvailable").response.value, TypedValue(false));
  Set(Machine::kBrokerRunning);
  EXPECT_TRUE(Call("isAvailable").forwarded.has_value());
}

TEST_F(OpenVpnChannelTest, KeepsOneRequestPerSlotForTheSameAccountAndDevice) {
  Set(Machine::kBrokerRunning);  // never asked
  const std::string first = Request("getOrCreateCsr", kAccount, kDevice);
  ASSERT_TRUE(first.starts_with("-----BEGIN CERTIFICATE REQUEST-----")) << first;
  EXPECT_EQ(Request("getOrCreateCsr", kAccount, kDevice), first);

  // The record, byte for byte: the key, this request, the account and the device.
  const std::vector<std::string> current = Stored(kCurrentEntry);
  ASSERT_EQ(current.size(), 4u);
  EXPECT_TRUE(current[0].starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(current[1], first);
  EXPECT_EQ(current[2], kAccount);
  EXPECT_EQ(current[3], kDevice);

  // A renewal goes to the pending slot and leaves the current one alone.
  const std::string renewed = Request("renewCsr", kAccount, kDevice);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(Request("renewCsr", kAccount, kDevice), renewed);
  ASSERT_EQ(Stored(kPendingEntry).size(), 4u);
  EXPECT_EQ(Stored(kPendingEntry)[1], renewed);
  EXPECT_EQ(Stored(kCurrentEntry), current);

  // Another device, or another account, gets a new identity in the slot.
  const std::string other_device = Request("getOrCreateCsr", kAccount, "device_2");
  EXPECT_NE(other_device, first);
  EXPECT_NE(Request("getOrCreateCsr", "account-9", "device_2"), other_device);
  EXPECT_TRUE(transactor_.calls.empty());
}

TEST_F(OpenVpnChannelTest, RefusesMissingOrInvalidIdsWithoutTheBroker) {
  Set(Machine::kBrokerRunning);
  const std::vector<std::optional<TypedValue>> arguments = {
      std::nullopt,
      TypedValueMap{{"accountId", kAccount}},
      TypedValueMap{{"accountId", kAccount}, {"deviceId", 7}},
      Ids(kAccount, "device/1"),
      Ids("", kDevice),
      Ids(std::string(129, 'a'), kDevice),
  };
  for (const std::string_view method : {"getOrCreateCsr", "renewCsr"}) {
    for (const auto& argument : arguments) {
      const Answer answer = Call(method, argument);
      ASSERT_TRUE(answer.IsError("openvpn_signer_unavailable")) << method;
      EXPECT_EQ(answer.response.error.message, "OpenVPN operation failed.");
    }
  }
  EXPECT_TRUE(transactor_.calls.empty());
  EXPECT_TRUE(Stored(kCurrentEntry).empty());
}

TEST_F(OpenVpnChannelTest, TakesOverTheOlderEntriesAndDeletesTheProfileLocally) {
  Set(Machine::kNoBrokerTunnelStopped);
  const std::string key = openvpn::testing::MakePrivateKeyPem();
  const std::string request =
      "-----BEGIN CERTIFICATE REQUEST-----\nolder request\n"
      "-----END CERTIFICATE REQUEST-----\n";
  for (const auto& [name, value] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"openvpn_private_key_pem", key},
                                                                  {"openvpn_csr_pem", request},
                                                                  {"openvpn_account_id", kAccount},
                                                                  {"openvpn_device_id", kDevice}}) {
    ASSERT_TRUE(store_.Write(name, Bytes(value)));
  }
  EXPECT_EQ(Request("getOrCreateCsr", kAccount, kDevice), request);
  EXPECT_EQ(Stored(kCurrentEntry).size(), 4u);
  platform::SecretBytes older;
  EXPECT_FALSE(store_.ReadValue("openvpn_csr_pem", older));
  ASSERT_FALSE(Request("renewCsr", kAccount, kDevice).empty());

  EXPECT_EQ(Call("deleteProfile").response.kind, MethodResponse::Kind::kSuccess);
  EXPECT_TRUE(Stored(kCurrentEntry).empty());
  EXPECT_TRUE(Stored(kPendingEntry).empty());
  EXPECT_TRUE(transactor_.calls.empty());
}

}  // namespace
}  // namespace kivovpn::client::vpn
