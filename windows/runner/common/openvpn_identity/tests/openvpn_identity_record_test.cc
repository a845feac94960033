#include "windows/runner/common/openvpn_identity/openvpn_identity_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

SecretBytes Text(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

std::string Le32(uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}

const std::string kKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
const std::string kCsr =
    "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";

OpenVpnIdentity Sample() {
  return {Text(kKey), Text(kCsr), Text("acct-1"), Text("device_9")};
}

std::string Blob(const std::vector<std::string>& fields, std::string magic = "OVI1") {
  std::string blob = magic;
  for (const std::string& field : fields) blob += Le32(static_cast<uint32_t>(field.size())) + field;
  return blob;
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(OpenVpnIdentityRecordTest, EncodesByteExactAndDecodesBack) {
  const OpenVpnIdentity identity = Sample();
  const std::string expected = Blob({kKey, kCsr, "acct-1", "device_9"});
  const SecretBytes blob = EncodeOpenVpnIdentity(identity);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), expected);
  EXPECT_EQ(expected.substr(0, 8), std::string("OVI1") + Le32(static_cast<uint32_t>(kKey.size())));

  OpenVpnIdentity decoded;
  ASSERT_TRUE(DecodeOpenVpnIdentity(blob, decoded));
  EXPECT_EQ(decoded.private_key_pem, identity.private_key_pem);
  EXPECT_EQ(decoded.csr_pem, identity.csr_pem);
  EXPECT_EQ(decoded.account_id, identity.account_id);
  EXPECT_EQ(decoded.device_id, identity.device_id);
  EXPECT_TRUE(IsValidOpenVpnIdentity(decoded));
}

TEST(OpenVpnIdentityRecordTest, RefusesDamagedBlobsAndLeavesTheRecordEmpty) {
  const std::string good = Blob({kKey, kCsr, "acct-1", "device_9"});
  const std::string long_id(129, 'a');
  const std::string long_pem(65'537, 'A');
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"bad magic", Blob({kKey, kCsr, "acct-1", "device_9"}, "OVI2")},
      {"magic only", "OVI1"},
      {"truncated length", good.substr(0, 6)},
      {"truncated field", good.substr(0, good.size() - 1)},
      {"byte after device id", good + "x"},
      {"empty key", Blob({"", kCsr, "acct-1", "device_9"})},
      {"empty device", Blob({kKey, kCsr, "acct-1", ""})},
      {"account of 129", Blob({kKey, kCsr, long_id, "device_9"})},
      {"device of 129", Blob({kKey, kCsr, "acct-1", long_id})},
      {"key over 65536", Blob({long_pem, kCsr, "acct-1", "device_9"})},
      {"length past the end", "OVI1" + Le32(0xFFFFFFFFu) + kKey},
      {"three fields", Blob({kKey, kCsr, "acct-1"})},
  };
  for (const auto& c : cases) {
    OpenVpnIdentity decoded = Sample();
    EXPECT_FALSE(DecodeOpenVpnIdentity(Bytes(c.blob), decoded)) << c.name;
    EXPECT_TRUE(decoded.private_key_pem.empty() && decoded.csr_pem.empty() &&
                decoded.account_id.empty() && decoded.device_id.empty())
        << c.name;
  }
}

TEST(OpenVpnIdentityRecordTest, ValidityOfTextsAndIds) {
  EXPECT_TRUE(IsPemText(Text(kKey), 65'536));
  EXPECT_FALSE(IsPemText(Text(kKey), kKey.size() - 1));
  EXPECT_FALSE(IsPemText(Text("-----BEGIN X-----\n"), 65'536));  // under 32 bytes
  EXPECT_FALSE(IsPemText(Text(" " + kKey), 65'536));
  std::string with_nul = kKey;
  with_nul[30] = '\0';
  EXPECT_FALSE(IsPemText(Text(with_nul), 65'536));

  for (const char* bad_id : {"", "acct 1", "acct.1", "é"}) {
    OpenVpnIdentity identity = Sample();
    identity.device_id = Text(bad_id);
    EXPECT_FALSE(IsValidOpenVpnIdentity(identity)) << bad_id;
  }
}

}  // namespace
}  // namespace kivovpn::openvpn
