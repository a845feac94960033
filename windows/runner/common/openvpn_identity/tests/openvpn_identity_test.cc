#include "windows/runner/common/openvpn_identity/openvpn_identity.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"
#include "windows/runner/common/openvpn_identity/testing/test_user_store.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;
using Slot = OpenVpnIdentitySlot;

constexpr uint32_t kTestUid = 4243;
constexpr std::string_view kAccount = "acct-1";
constexpr std::string_view kDevice = "device_1";

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
std::string Str(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The real secure store of a test user, in a private machine root, used as that user's caller.
class OpenVpnIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.MakeUserHome(kTestUid)); }

  std::optional<std::string> Entry(std::string_view name) const {
    SecretBytes value;
    if (!store_.ReadValue(name, value)) return std::nullopt;
    return Str(value);
  }

  std::string GetOrCreate(Slot slot, std::string_view device = kDevice) {
    SecretBytes csr;
    EXPECT_TRUE(identity_.GetOrCreateOpenVpnCsr(kAccount, device, slot,
                                                [this] { ++saved_request_wipes_; }, csr));
    return Str(csr);
  }

  std::optional<Slot> FindSlot(const std::string& certificate) {
    OpenVpnIdentity found;
    Slot slot = Slot::kCurrent;
    if (!identity_.FindOpenVpnIdentityForCertificate(Bytes(certificate), &found, &slot)) {
      return std::nullopt;
    }
    return slot;
  }

  testing::TestUserStore user_{kTestUid};
  platform::TempRoot& root_ = user_.root;
  secure_store::SecureStore& store_ = user_.store;
  OpenVpnIdentityStore identity_{store_};
  int saved_request_wipes_ = 0;
};

TEST_F(OpenVpnIdentityTest, RequestHasTheSubjectAndVerifiesWithItsOwnKey) {
  const std::string csr = GetOrCreate(Slot::kCurrent);
  BIO* in = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_get_version(request), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_ecdsa_with_SHA256);
  const X509_NAME* subject = X509_REQ_get_subject_name(request);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char common_name[64] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, common_name,
                            sizeof(common_name));
  EXPECT_STREQ(common_name, "KivoVPN Windows");
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  size_t group_length = 0;
  EVP_PKEY_get_group_name(key, group, sizeof(group), &group_length);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_REQ_verify(request, key), 1);
  X509_REQ_free(request);

  // The stored key is the request's: a certificate for the request matches the stored key.
  OpenVpnIdentity stored;
  ASSERT_TRUE(identity_.LoadOpenVpnIdentity(Slot::kCurrent, stored));
  EXPECT_TRUE(AsText(stored.private_key_pem).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Str(stored.csr_pem), csr);
  EXPECT_EQ(AsText(stored.account_id), kAccount);
  EXPECT_EQ(AsText(stored.device_id), kDevice);
}

TEST_F(OpenVpnIdentityTest, GetOrCreateReusesTheSlotOnlyForItsAccountAndDevice) {
  const std::string first = GetOrCreate(Slot::kCurrent);
  EXPECT_EQ(GetOrCreate(Slot::kCurrent), first);
  EXPECT_EQ(saved_request_wipes_, 1);  // only the creation drops the saved request

  const std::string renewal = GetOrCreate(Slot::kPending);
  EXPECT_NE(renewal, first);
  EXPECT_EQ(GetOrCreate(Slot::kPending), renewal);
  EXPECT_EQ(GetOrCreate(Slot::kCurrent), first);

  const std::string other_device = GetOrCreate(Slot::kCurrent, "device_2");
  EXPECT_NE(other_device, first);
  EXPECT_EQ(saved_request_wipes_, 3);
}

TEST_F(OpenVpnIdentityTest, UnusableSlotIsNeitherReplacedNorReportedAbsent) {
  const std::string csr = GetOrCreate(Slot::kCurrent);
  OpenVpnIdentity stored;
  ASSERT_TRUE(identity_.LoadOpenVpnIdentity(Slot::kCurrent, stored));
  stored.account_id.assign(129, 'a');
  ASSERT_TRUE(identity_.SaveOpenVpnIdentity(Slot::kCurrent, stored));
  const std::optional<std::string> damaged = Entry(kCurrentIdentityEntry);

  bool absent = true;
  EXPECT_FALSE(identity_.LoadOpenVpnIdentity(Slot::kCurrent, stored, &absent));
  EXPECT_FALSE(absent);
  SecretBytes out(Bytes("untouched"));
  EXPECT_FALSE(identity_.GetOrCreateOpenVpnCsr(kAccount, kDevice, Slot::kCurrent, nullptr, out));
  EXPECT_EQ(Str(out), "untouched");
  EXPECT_EQ(Entry(kCurrentIdentityEntry), damaged);

  ASSERT_TRUE(store_.Write(kCurrentIdentityEntry, Bytes("OVI1 garbage")));
  EXPECT_FALSE(identity_.LoadOpenVpnIdentity(Slot::kCurrent, stored, &absent));
  EXPECT_FALSE(absent);

  // Deleting removes even an unusable slot; afterwards it reads as absent.
  EXPECT_TRUE(identity_.DeleteOpenVpnIdentity(Slot::kCurrent));
  EXPECT_TRUE(identity_.DeleteOpenVpnIdentity(Slot::kCurrent));
  EXPECT_FALSE(identity_.LoadOpenVpnIdentity(Slot::kCurrent, stored, &absent));
  EXPECT_TRUE(absent);
}

TEST_F(OpenVpnIdentityTest, AFailedSaveGivesNoRequestAndDeleteStillTriesEveryEntry) {
  const std::string csr = GetOrCreate(Slot::kCurrent);
  ASSERT_TRUE(store_.Write("openvpn_device_id", Bytes(kDevice)));
  const secure_store::SecureStore failing(
      root_.paths(), user_.clock, user_.sleeper,
      platform::FileReplace([](platform::FileOperation, const std::filesystem::path& path) {
        return path.filename() == "openvpn_identity_v1.bin" ? platform::kErrorDiskFull
                                                            : platform::kErrorSuccess;
      }));
  const OpenVpnIdentityStore identity(failing);
  SecretBytes out(Bytes("untouched"));
  EXPECT_FALSE(identity.GetOrCreateOpenVpnCsr(kAccount, "device_2", Slot::kCurrent, nullptr, out));
  EXPECT_EQ(Str(out), "untouched");

  // The slot's entry cannot go, but the older entry after it still does.
  EXPECT_FALSE(identity.DeleteOpenVpnIdentity(Slot::kCurrent));
  EXPECT_FALSE(Entry("openvpn_device_id"));
  EXPECT_EQ(GetOrCreate(Slot::kCurrent), csr);
}

TEST_F(OpenVpnIdentityTest, OlderEntriesAreConvertedOnceAndPartialOnesRefused) {
  const std::string key = testing::MakePrivateKeyPem();
  const std::string csr = GetOrCreate(Slot::kCurrent);  // any request text will do
  ASSERT_TRUE(identity_.DeleteOpenVpnIdentity(Slot::kCurrent));
  const std::string_view names[] = {"openvpn_pending_private_key_pem", "openvpn_pending_csr_pem",
                                    "openvpn_pending_account_id", "openvpn_pending_device_id"};
  const std::string values[] = {key, csr, std::string(kAccount), std::string(kDevice)};

  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(store_.Write(names[i], Bytes(values[i])));
  OpenVpnIdentity stored;
  bool absent = true;
  EXPECT_FALSE(identity_.LoadOpenVpnIdentity(Slot::kPending, stored, &absent));
  EXPECT_FALSE(absent);

  ASSERT_TRUE(store_.Write(names[0], Bytes(values[0])));
  ASSERT_TRUE(identity_.LoadOpenVpnIdentity(Slot::kPending, stored, &absent));
  EXPECT_EQ(Str(stored.private_key_pem), key);
  EXPECT_EQ(Str(stored.csr_pem), csr);
  for (const std::string_view name : names) EXPECT_FALSE(Entry(name)) << name;
  const SecretBytes blob = EncodeOpenVpnIdentity(stored);
  EXPECT_EQ(Entry(kPendingIdentityEntry), Str(blob));
}

TEST_F(OpenVpnIdentityTest, CertificateMatchesItsSlotAndPendingCommits) {
  const testing::TestCertificateAuthority ca;
  const std::string current_csr = GetOrCreate(Slot::kCurrent);
  const std::string pending_csr = GetOrCreate(Slot::kPending);

  EXPECT_EQ(FindSlot(ca.IssueForRequest(current_csr)), Slot::kCurrent);
  EXPECT_EQ(FindSlot(ca.IssueForKey(testing::MakePrivateKeyPem())), std::nullopt);
  EXPECT_EQ(FindSlot("not a certificate"), std::nullopt);

  const std::string pending_certificate = ca.IssueForRequest(pending_csr);
  OpenVpnIdentity found;
  Slot slot = Slot::kCurrent;
  ASSERT_TRUE(identity_.FindOpenVpnIdentityForCertificate(Bytes(pending_certificate), &found,
                                                          &slot));
  EXPECT_EQ(slot, Slot::kPending);
  EXPECT_EQ(Str(found.csr_pem), pending_csr);
  EXPECT_FALSE(identity_.FindOpenVpnIdentityForCertificate(Bytes(pending_certificate), nullptr,
                                                           &slot));

  ASSERT_TRUE(identity_.CommitPendingOpenVpnIdentity(found));
  EXPECT_EQ(FindSlot(pending_certificate), Slot::kCurrent);
  bool absent = false;
  OpenVpnIdentity pending;
  EXPECT_FALSE(identity_.LoadOpenVpnIdentity(Slot::kPending, pending, &absent));
  EXPECT_TRUE(absent);
  EXPECT_EQ(GetOrCreate(Slot::kCurrent), pending_csr);
}

}  // namespace
}  // namespace kivovpn::openvpn
