/*
 * Runs a tls-crypt-v2 client control session without a network or a running clock: the cases pass
 * in times and datagrams, then read back queued datagrams, events, counters and state. The fixture
 * builds the certificates and the wrapped client key once for the suite, and Config() turns them
 * into a configuration fit for use. One case spoils that configuration one field at a time and
 * checks the reported error. The other starts a session, feeds it forged input and then jumps from
 * deadline to deadline until the handshake is given up.
 */
#include "windows/runner/ovpn/control_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/ovpn/testing/private_folder.h"
#include "windows/runner/ovpn/testing/test_pki.h"
#include "windows/runner/ovpn/testing/tls_crypt_v2_test_keys.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::ovpn {
namespace {

// One PKI and one tls-crypt-v2 key for every case (openvpn makes the key, which takes a moment).
class ControlSessionTest : public ::testing::Test {
 protected:
  // Later steps build on earlier ones: the PKI issues the client certificate, and the key files go
  // into the folder. Leaving before the last line keeps client_key_ null, which is what SetUp
  // tests for.
  static void SetUpTestSuite() {
    std::string error;
    pki_ = testing::TestPki::Create("server", error).release();
    ASSERT_TRUE(pki_) << error;
    identity_ = new testing::TestClientIdentity(
        *pki_->IssueClient("client", testing::TestPki::Issuer::kTrusted, error));
    folder_ = new testing::PrivateFolder();
    ASSERT_TRUE(folder_->Create(error)) << error;
    auto key = testing::MakeTlsCryptV2Keys(folder_->path() / "server.key",
                                           folder_->path() / "client.key", error);
    // A key that cannot be made is not asserted on here. The reason is kept so that SetUp can
    // report it as a missing prerequisite.
    if (!key) {
      key_error_ = new std::string("no tls-crypt-v2 key: " + error);
      return;
    }
    client_key_ = new testing::SecretText(*key);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a setup that stopped halfway.
    delete client_key_;
    delete key_error_;
    delete folder_;
    delete identity_;
    delete pki_;
  }
  void SetUp() override {
    if (client_key_ == nullptr) {
      return platform::MissingPrerequisite(key_error_ ? *key_error_ : "no tls-crypt-v2 key");
    }
  }

  // Valid as it stands, so a test that changes one field knows which field caused the refusal. It
  // dereferences the suite's pointers, so client_key_ must be set before it is called.
  static ControlSessionConfig Config() {
    ControlSessionConfig config;
    config.ca_pem = pki_->ca_pem();
    config.cert_pem = identity_->certificate_pem;
    config.key_pem.assign(identity_->key_pem.begin(), identity_->key_pem.end());
    config.tls_crypt_v2_key_pem.assign(client_key_->begin(), client_key_->end());
    config.verify_x509_name = "server";
    return config;
  }

  static std::vector<ControlEvent> Events(ControlSession& session) {
    std::vector<ControlEvent> events;
    ControlEvent event;
    while (session.PopEvent(event)) events.push_back(event);
    return events;
  }

  // Static because GoogleTest makes a new fixture object for each test, and ordinary members would
  // not outlive one case. The suite owns these objects and frees them in TearDownTestSuite.
  static inline testing::TestPki* pki_ = nullptr;
  static inline testing::TestClientIdentity* identity_ = nullptr;
  static inline testing::PrivateFolder* folder_ = nullptr;
  static inline testing::SecretText* client_key_ = nullptr;
  static inline std::string* key_error_ = nullptr;
};

TEST_F(ControlSessionTest, RefusesUnusableConfiguration) {
  struct Case {
    const char* name;
    std::function<void(ControlSessionConfig&)> change;
    // A fragment error.text has to contain, so that a refusal for some unrelated reason does not
    // pass.
    std::string_view text;
  };
  const Case cases[] = {
      {"no CA", [](auto& c) { c.ca_pem = "junk"; }, "CA"},
      {"no certificate", [](auto& c) { c.cert_pem.clear(); }, "certificate"},
      {"bad key", [](auto& c) { c.key_pem.assign(5, 'x'); }, "private key"},
      {"other key",
       [](auto& c) {
         // This key is well formed and comes from the same CA. It can be refused only by comparing
         // it with the certificate it is configured with.
         std::string error;
         const auto other = pki_->IssueClient("other", testing::TestPki::Issuer::kTrusted, error);
         c.key_pem.assign(other->key_pem.begin(), other->key_pem.end());
       },
       "private key"},
      {"bad tls-crypt-v2 key", [](auto& c) { c.tls_crypt_v2_key_pem.resize(40); }, "tls-crypt"},
      {"unknown cipher", [](auto& c) { c.data_ciphers = {"BF-CBC"}; }, "cipher"},
      {"no ciphers", [](auto& c) { c.data_ciphers.clear(); }, "cipher"},
      {"peer-info name", [](auto& c) { c.peer_info.extras = {{"HOME", "/root"}}; }, "HOME"},
  };
  for (const Case& c : cases) {
    ControlSessionConfig config = Config();
    c.change(config);
    ControlError error;
    EXPECT_FALSE(ControlSession::Create(config, error)) << c.name;
    EXPECT_EQ(error.kind, ControlErrorKind::kConfig) << c.name;
    EXPECT_NE(error.text.find(c.text), std::string::npos) << c.name << ": " << error.text;
  }
}

TEST_F(ControlSessionTest, SendsTheHardResetAgainUntilTheHandWindowEnds) {
  ControlError error;
  auto session = ControlSession::Create(Config(), error);
  ASSERT_TRUE(session) << error.text;
  // The first argument is on the same millisecond clock as NextDeadlineMs and OnTimer, so the loop
  // below subtracts 1'000 to get times since the start. A second Start is refused.
  ASSERT_TRUE(session->Start(1'000, 1'700'000'000));
  EXPECT_FALSE(session->Start(1'000, 1'700'000'000));
  std::vector<uint8_t> datagram;
  ASSERT_TRUE(session->PopOutgoing(datagram));
  EXPECT_EQ(datagram[0], MakeOpcodeByte(Opcode::kControlHardResetClientV3, 0));
  // The early-negotiation marker in the wrapping packet id, then the wrapped key at the end.
  EXPECT_EQ(datagram[9], 0x0F);
  EXPECT_EQ(datagram[12], 0x01);
  // The datagram ends with the wrapped key's length, high byte first: 0x01 0x2B would mean 299.
  // That length includes its own two bytes, so the size check below adds nothing for them.
  const size_t wrapped_size = datagram[datagram.size() - 2] << 8 | datagram.back();
  EXPECT_EQ(datagram.size(), kTlsCryptMinPacketSize + 5 + wrapped_size);
  EXPECT_FALSE(session->PopOutgoing(datagram));
  EXPECT_EQ(session->state(), ControlSessionState::kResetSent);

  // Forged and stray datagrams are counted and change nothing.
  std::vector<uint8_t> forged = datagram;
  // The body is the client's own reset, and just the opcode byte is changed. It reaches the
  // tls-crypt check and fails there, while the two datagrams after it are dropped without counting
  // as tls-crypt failures.
  forged[0] = MakeOpcodeByte(Opcode::kControlHardResetServerV2, 0);
  session->OnControlDatagram(forged, 1'100);
  session->OnControlDatagram(std::vector<uint8_t>{0x48, 0, 0, 0}, 1'100);
  session->OnControlDatagram(std::vector<uint8_t>{0xFF}, 1'100);
  EXPECT_EQ(session->counters().tls_crypt_failures, 1u);
  EXPECT_EQ(session->counters().dropped, 2u);

  // Resent at 2, 6, 14 and 30 s; given up at 60 s.
  std::vector<uint64_t> sends;
  // The loop header has no step because the body moves the time itself, straight to the next
  // deadline. The waits double, 2, 4, 8 and 16 s, which gives 2, 6, 14 and 30 s. Another doubling
  // would land at 62 s, past the window, so the last deadline ends the session without a send.
  for (uint64_t now = 1'000; session->state() != ControlSessionState::kEnded;) {
    const std::optional<uint64_t> next = session->NextDeadlineMs();
    ASSERT_TRUE(next);
    now = *next;
    session->OnTimer(now);
    while (session->PopOutgoing(datagram)) sends.push_back(now - 1'000);
  }
  EXPECT_EQ(sends, (std::vector<uint64_t>{2'000, 6'000, 14'000, 30'000}));
  // The first reset was popped before the loop and is not a retransmission, so it appears neither
  // here nor in sends.
  EXPECT_EQ(session->counters().retransmissions, 4u);
  const std::vector<ControlEvent> events = Events(*session);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].fatal);
  EXPECT_EQ(events[0].error.kind, ControlErrorKind::kHandshakeTimeout);
  // An ended session asks for no more timer calls and refuses new messages. A caller that waits on
  // the deadline therefore stops by itself.
  EXPECT_FALSE(session->NextDeadlineMs());
  EXPECT_FALSE(session->SendControlMessage("EXIT", 62'000));
}

}  // namespace
}  // namespace kivovpn::ovpn
