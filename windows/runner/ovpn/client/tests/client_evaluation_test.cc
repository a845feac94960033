#include "windows/runner/ovpn/client/client_evaluation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "windows/runner/ovpn/client/openvpn_client.h"
#include "windows/runner/ovpn/testing/private_folder.h"
#include "windows/runner/ovpn/testing/test_pki.h"
#include "windows/runner/ovpn/testing/tls_crypt_v2_test_keys.h"

namespace kivovpn::ovpn {
namespace {

// A real identity and tls-crypt-v2 key, so the good profile passes the material checks too.
class ClientEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = testing::TestPki::Create("server", error);
    ASSERT_TRUE(pki_) << error;
    identity_ = pki_->IssueClient("client", testing::TestPki::Issuer::kTrusted, error);
    ASSERT_TRUE(identity_) << error;
    ASSERT_TRUE(folder_.Create(error)) << error;
    auto key = testing::MakeTlsCryptV2Keys(folder_.path() / "server.key",
                                           folder_.path() / "client.key", error);
    ASSERT_TRUE(key) << error;
    tls_crypt_v2_ = std::string(key->begin(), key->end());
  }

  std::string Profile(const std::string& lines, bool with_tls_crypt_v2 = true) const {
    std::string text = "client\ndev tun\nproto udp4\nremote 198.18.2.2 1194\nnobind\n"
                       "remote-cert-tls server\nverify-x509-name server name\n" +
                       lines + "<ca>\n" + pki_->ca_pem() + "</ca>\n<cert>\n" +
                       identity_->certificate_pem + "</cert>\n<key>\n" +
                       std::string(identity_->key_pem.begin(), identity_->key_pem.end()) +
                       "</key>\n";
    if (with_tls_crypt_v2) text += "<tls-crypt-v2>\n" + tls_crypt_v2_ + "</tls-crypt-v2>\n";
    return text;
  }

  std::unique_ptr<testing::TestPki> pki_;
  std::optional<testing::TestClientIdentity> identity_;
  testing::PrivateFolder folder_;
  std::string tls_crypt_v2_;
};

TEST_F(ClientEvaluationTest, AcceptsAGoodProfileAndRefusesWhatTheEngineCannotDo) {
  struct Case {
    std::string lines;
    int proto_override;
    std::string expected;  // empty: accepted; else the start of the message
  };
  const Case cases[] = {
      {"data-ciphers AES-256-GCM:CHACHA20-POLY1305\n", 4, ""},
      {"data-ciphers BF-CBC:AES-128-GCM\n", 0, ""},  // unknown ciphers are skipped
      {"data-ciphers BF-CBC\n", 0, "ERR_INVALID_OPTION_CRYPTO: none of the data ciphers"},
      {"remote-random\n", 6, "ERR_INVALID_CONFIG: only UDP over IPv4"},
      {"proto udp6\n", 0, "ERR_INVALID_CONFIG: only UDP over IPv4"},
      {"proto tcp\n", 0, "ERR_INVALID_CONFIG: line 8: proto: only UDP"},
      {"dev tap\n", 0, "ERR_INVALID_CONFIG: line 8: dev: only dev tun"},
      {"compress lz4\n", 0, "ERR_INVALID_CONFIG: line 8: compress: compression"},
      {"management-external-key\n", 0, "ERR_INVALID_CONFIG: external keys"},
      {"", 5, "ERR_INVALID_OPTION_VAL: protocol version override"},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    config.content = Profile(c.lines);
    config.proto_version_override = c.proto_override;
    const Evaluation evaluation = EvaluateClientConfig(config);
    if (c.expected.empty()) {
      EXPECT_FALSE(evaluation.result.error) << c.lines << evaluation.result.message;
      EXPECT_TRUE(evaluation.result.autologin);
      EXPECT_EQ(evaluation.result.remote_host, "198.18.2.2");
      EXPECT_EQ(evaluation.result.remote_port, "1194");
      EXPECT_TRUE(evaluation.profile);
    } else {
      EXPECT_TRUE(evaluation.result.error) << c.lines;
      EXPECT_EQ(evaluation.result.message.rfind(c.expected, 0), 0u)
          << c.lines << " -> " << evaluation.result.message;
      EXPECT_FALSE(evaluation.profile);
    }
    EXPECT_EQ(evaluation.result.message.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(ClientEvaluationTest, RefusesMissingOrBrokenMaterial) {
  ClientConfig config;
  config.content = Profile("", /*with_tls_crypt_v2=*/false);
  EXPECT_EQ(EvaluateClientConfig(config).result.message,
            "ERR_INVALID_OPTION_CRYPTO: a <tls-crypt-v2> block is required");

  config.content = Profile("");
  config.content.replace(config.content.find("remote 198.18.2.2"), 17, "remote vpn.example");
  EXPECT_EQ(EvaluateClientConfig(config).result.message.rfind("ERR_INVALID_CONFIG: remote must", 0),
            0u);

  // A certificate block that holds no certificate fails when the material is loaded.
  config.content = Profile("");
  const size_t cert = config.content.find("<cert>\n") + 7;
  config.content.replace(cert, config.content.find("</cert>") - cert, "not a certificate\n");
  const EvalResult broken = EvaluateClientConfig(config).result;
  EXPECT_TRUE(broken.error);
  EXPECT_EQ(broken.message.rfind("ERR_INVALID_CONFIG: ", 0), 0u);
}

TEST_F(ClientEvaluationTest, UserNamePromptMeansNoAutologin) {
  ClientConfig config;
  config.content = Profile("auth-user-pass\n");
  const EvalResult result = EvaluateClientConfig(config).result;
  EXPECT_FALSE(result.error) << result.message;
  EXPECT_FALSE(result.autologin);
}

class SilentClient : public OpenVpnClient {
 public:
  void Event(const ClientEvent&) override {}
  void Log(const std::string&) override {}
};

TEST_F(ClientEvaluationTest, ConnectWithoutAGoodEvaluationFailsAtOnce) {
  SilentClient client;
  ConnectStatus status = client.Connect();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.status, "ERR_INVALID_CONFIG");
  ClientConfig config;
  config.content = "dev tap\n";
  EXPECT_TRUE(client.EvalConfig(config).error);
  status = client.Connect();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.message, "ERR_INVALID_CONFIG: line 1: dev: only dev tun is supported");
}

}  // namespace
}  // namespace kivovpn::ovpn
