// No freed heap block holds a line of the private key after the identity's texts went through the
// record, the PEM reading and the secure store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/openvpn_identity/openvpn_identity.h"
#include "windows/runner/common/openvpn_identity/pem_blocks.h"
#include "windows/runner/common/openvpn_identity/pem_normalize.h"
#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"
#include "windows/runner/common/openvpn_identity/testing/test_user_store.h"
#include "windows/runner/platform/core/testing/freed_memory_probe.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

constexpr uint32_t kTestUid = 4244;

SecretBytes Text(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

class OpenVpnIdentityWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.MakeUserHome(kTestUid));
    const std::string key = testing::MakePrivateKeyPem();
    key_ = Text(key);
    const size_t body = key.find('\n') + 1;
    pattern_ = Text(std::string_view(key).substr(body, 48));
    std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nQUJD\n";
    csr += "-----END CERTIFICATE REQUEST-----\n";
    identity_ = {key_, Text(csr), Text("acct-1"), Text("device_1")};
    certificate_ = ca_.IssueForKey(key);
  }

  testing::TestUserStore user_{kTestUid};
  platform::TempRoot& root_ = user_.root;
  secure_store::SecureStore& store_ = user_.store;
  OpenVpnIdentityStore identities_{store_};
  testing::TestCertificateAuthority ca_;
  SecretBytes key_;
  SecretBytes pattern_;
  OpenVpnIdentity identity_;
  std::string certificate_;
};

TEST_F(OpenVpnIdentityWipeTest, TheProbeSeesAPlainCopy) {
  const platform::FreedMemoryProbe probe(pattern_);
  { const std::string copy(key_.begin(), key_.end()); }
  EXPECT_GT(probe.blocks_with_pattern(), 0u);
}

TEST_F(OpenVpnIdentityWipeTest, NoFreedBlockHoldsTheKey) {
  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"record round trip",
       [&] {
         OpenVpnIdentity decoded;
         ASSERT_TRUE(DecodeOpenVpnIdentity(EncodeOpenVpnIdentity(identity_), decoded));
       }},
      {"pem blocks",
       [&] {
         std::vector<SecretBytes> blocks;
         ASSERT_TRUE(ParsePemBlocks(key_, "PRIVATE KEY", 65'536, PemBlockCount::kOne, blocks));
       }},
      {"key normalized", [&] { SecretBytes copy = key_; ASSERT_TRUE(NormalizePrivateKeyPem(copy)); }},
      {"store, load, find, commit, delete",
       [&] {
         using Slot = OpenVpnIdentitySlot;
         ASSERT_TRUE(identities_.SaveOpenVpnIdentity(Slot::kPending, identity_));
         OpenVpnIdentity loaded;
         ASSERT_TRUE(identities_.LoadOpenVpnIdentity(Slot::kPending, loaded));
         Slot slot = Slot::kCurrent;
         const std::span<const uint8_t> certificate(
             reinterpret_cast<const uint8_t*>(certificate_.data()), certificate_.size());
         ASSERT_TRUE(identities_.FindOpenVpnIdentityForCertificate(certificate, &loaded, &slot));
         ASSERT_TRUE(identities_.CommitPendingOpenVpnIdentity(loaded));
         ASSERT_TRUE(identities_.DeleteOpenVpnIdentity(Slot::kCurrent));
       }},
  };
  for (const auto& c : cases) {
    const platform::FreedMemoryProbe probe(pattern_);
    c.act();
    EXPECT_EQ(probe.blocks_with_pattern(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::openvpn
