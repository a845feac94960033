#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/openvpn_identity/pem_blocks.h"
#include "windows/runner/common/openvpn_identity/pem_normalize.h"
#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Str(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(PemTextTest, LineEnds) {
  SecretBytes out;
  EXPECT_TRUE(NormalizePemLineEnds(Bytes("a\r\nb\n"), 16, out));
  EXPECT_EQ(Str(out), "a\nb\n");
  for (const std::string& bad : {std::string(""), std::string("a\rb"), std::string("a\r"),
                                std::string("a\0b", 3), std::string(17, 'a')}) {
    EXPECT_FALSE(NormalizePemLineEnds(Bytes(bad), 16, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PemTextTest, StrictBlocks) {
  const std::string block = "-----BEGIN X-----\nQUJD\nRA==\n-----END X-----\n";
  const struct {
    const char* name;
    std::string text;
    PemBlockCount count;
    size_t blocks;  // 0: refused
  } cases[] = {
      {"one block", block, PemBlockCount::kOne, 1},
      {"no final line feed", block.substr(0, block.size() - 1), PemBlockCount::kOne, 1},
      {"crlf", Replace(block, "\n", "\r\n"), PemBlockCount::kOne, 1},
      {"trailing empty lines", block + "\n\n", PemBlockCount::kOne, 1},
      {"two blocks, several allowed", block + "\n\n" + block, PemBlockCount::kSeveral, 2},
      {"two blocks, one allowed", block + block, PemBlockCount::kOne, 0},
      {"lone carriage return", Replace(block, "QUJD\n", "QUJD\r"), PemBlockCount::kOne, 0},
      {"leading empty line", "\n" + block, PemBlockCount::kOne, 0},
      {"explanatory text before", "Certificate:\n" + block, PemBlockCount::kOne, 0},
      {"text after", block + "trailer\n", PemBlockCount::kSeveral, 0},
      {"other label", Replace(block, "X-----", "Y-----"), PemBlockCount::kOne, 0},
      {"header inside", Replace(block, "QUJD\n", "Proc-Type: 4,ENCRYPTED\nQUJD\n"),
       PemBlockCount::kOne, 0},
      {"trailing space", Replace(block, "QUJD\n", "QUJD \n"), PemBlockCount::kOne, 0},
      {"bad base64 char", Replace(block, "QUJD", "QU*D"), PemBlockCount::kOne, 0},
      {"padding inside", Replace(block, "QUJD", "QU=D"), PemBlockCount::kOne, 0},
      {"three pad", Replace(block, "RA==", "R==="), PemBlockCount::kOne, 0},
      {"not a multiple of 4", Replace(block, "RA==", "RA="), PemBlockCount::kOne, 0},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", PemBlockCount::kOne, 0},
      {"empty line in body", Replace(block, "QUJD\n", "QUJD\n\n"), PemBlockCount::kOne, 0},
      {"no footer", block.substr(0, block.find("-----END")), PemBlockCount::kOne, 0},
      {"body line of 65", Replace(block, "QUJD\nRA==", std::string(65, 'A') + "AAA"),
       PemBlockCount::kOne, 0},
  };
  for (const auto& c : cases) {
    std::vector<SecretBytes> blocks;
    EXPECT_EQ(ParsePemBlocks(Bytes(c.text), "X", 65'536, c.count, blocks), c.blocks != 0)
        << c.name;
    EXPECT_EQ(blocks.size(), c.blocks) << c.name;
    if (c.blocks != 0) {
      EXPECT_EQ(Str(blocks.front()), block) << c.name;
    }
  }
  std::vector<SecretBytes> blocks;
  EXPECT_FALSE(ParsePemBlocks(Bytes(block), "X", block.size() - 1, PemBlockCount::kOne, blocks));
  const std::string longest_line = Replace(block, "QUJD\nRA==", std::string(64, 'A') + "\nAAAA");
  ASSERT_TRUE(ParsePemBlocks(Bytes(longest_line), "X", 65'536, PemBlockCount::kOne, blocks));
  EXPECT_EQ(Str(blocks.front()), longest_line);
}

TEST(PemTextTest, CertificatesKeysAndTlsCryptV2) {
  const testing::TestCertificateAuthority ca;
  const std::string certificate = ca.IssueForKey(testing::MakePrivateKeyPem());
  const std::string chain = ca.CertificatePem() + "\n" + certificate;
  SecretBytes out;
  ASSERT_TRUE(NormalizeCertificatePem(Bytes(Replace(certificate, "\n", "\r\n")),
                                      PemBlockCount::kOne, out));
  EXPECT_EQ(Str(out), certificate);
  ASSERT_TRUE(NormalizeCertificatePem(Bytes(chain), PemBlockCount::kSeveral, out));
  EXPECT_EQ(Str(out), ca.CertificatePem() + certificate);
  EXPECT_FALSE(NormalizeCertificatePem(Bytes(chain), PemBlockCount::kOne, out));
  EXPECT_TRUE(out.empty());
  // Well-formed PEM whose content is no certificate.
  EXPECT_FALSE(NormalizeCertificatePem(
      Bytes("-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"),
      PemBlockCount::kOne, out));
  std::string oversized = certificate;
  while (oversized.size() <= 65'536) oversized += "\n";
  EXPECT_FALSE(NormalizeCertificatePem(Bytes(oversized), PemBlockCount::kOne, out));

  const std::string key = testing::MakePrivateKeyPem();
  SecretBytes key_text(key.begin(), key.end());
  ASSERT_TRUE(NormalizePrivateKeyPem(key_text));
  EXPECT_EQ(Str(key_text), key);
  SecretBytes bad_key(certificate.begin(), certificate.end());
  EXPECT_FALSE(NormalizePrivateKeyPem(bad_key));
  EXPECT_EQ(Str(bad_key), certificate);

  const std::string tls_key = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n"
                              "-----END OpenVPN tls-crypt-v2 client key-----\n";
  ASSERT_TRUE(NormalizeTlsCryptV2ClientKey(Bytes(tls_key), out));
  EXPECT_EQ(Str(out), tls_key);
  std::string big_tls_key = tls_key;
  while (big_tls_key.size() <= 8'192) big_tls_key += "\n";
  EXPECT_FALSE(NormalizeTlsCryptV2ClientKey(Bytes(big_tls_key), out));
}

}  // namespace
}  // namespace kivovpn::openvpn
