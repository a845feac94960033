/*
 * Checks IsStrictPemSequence against whole certificate files and against small hand-made blocks.
 * The first test derives variants from the openssl fixtures by text replacement, the second varies
 * only the body's lines and base64, and the last one covers the byte limit. Each case states
 * whether the text is accepted, so the tables together describe the strict form.
 */
#include "app/model/pem_check.h"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/model_test_support.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kCertificate = "CERTIFICATE";

// Changes the first match only and returns the text as it was when there is none. A pattern that
// no longer occurs in the fixture would therefore test the unchanged certificate.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Turning "\n" into "\r\n" inserts a new "\n", which
  // would otherwise be found again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(StrictPemCheck, CertificateVariants) {
  const std::string pem = FixtureText("client_certificate.pem");
  const std::string two = FixtureText("ca_certificates.pem");
  const std::string first_line = pem.substr(0, pem.find('\n') + 1);
  // The first 64 characters after the BEGIN line. The cases use them to place a change inside the
  // body and not in the label.
  const std::string body_start = pem.substr(first_line.size(), 64);
  // Blank lines are accepted after the last block and between two blocks, but not before the first
  // one or inside a body. LF and CR LF both end a line; a CR alone does not.
  const struct {
    std::string_view name;
    std::string text;
    PemBlockCount count;
    bool accepted;
  } cases[] = {
      {"as made by openssl", pem, PemBlockCount::kExactlyOne, true},
      {"CR LF line ends", ReplaceAll(pem, "\n", "\r\n"), PemBlockCount::kExactlyOne, true},
      {"no final line end", pem.substr(0, pem.size() - 1), PemBlockCount::kExactlyOne, true},
      {"empty lines after the end", pem + "\n\n", PemBlockCount::kExactlyOne, true},
      {"a lone CR", Replace(pem, "\n", "\r"), PemBlockCount::kExactlyOne, false},
      {"a CR before the end of text", pem + "\r", PemBlockCount::kExactlyOne, false},
      {"a blank line inside the body", Replace(pem, body_start, body_start + "\n"),
       PemBlockCount::kExactlyOne, false},
      {"text after the end line", pem + "trailing\n", PemBlockCount::kExactlyOne, false},
      {"an empty first line", "\n" + pem, PemBlockCount::kExactlyOne, false},
      {"another label",
       Replace(Replace(pem, "BEGIN CERTIFICATE", "BEGIN X509 CRL"), "END CERTIFICATE",
               "END X509 CRL"),
       PemBlockCount::kExactlyOne, false},
      {"a space after BEGIN", Replace(pem, "CERTIFICATE-----", "CERTIFICATE----- "),
       PemBlockCount::kExactlyOne, false},
      {"no end line", pem.substr(0, pem.find("-----END")), PemBlockCount::kExactlyOne, false},
      {"no body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       PemBlockCount::kExactlyOne, false},
      {"a body character outside base64", Replace(pem, body_start.substr(0, 1), "-"),
       PemBlockCount::kExactlyOne, false},
      {"a NUL", Replace(pem, body_start.substr(0, 1), std::string(1, '\0')),
       PemBlockCount::kExactlyOne, false},
      {"two blocks where one is allowed", two, PemBlockCount::kExactlyOne, false},
      {"two blocks separated by a blank line", two, PemBlockCount::kOneOrMore, true},
      {"two blocks back to back", pem + pem, PemBlockCount::kOneOrMore, true},
      {"one block where several are allowed", pem, PemBlockCount::kOneOrMore, true},
      {"a line between two blocks", pem + "x\n" + pem, PemBlockCount::kOneOrMore, false},
      {"empty text", "", PemBlockCount::kOneOrMore, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsStrictPemSequence(c.text, c.count, kCertificate, 65536), c.accepted) << c.name;
}

// Body lines and base64, on small blocks whose decoding is known.
TEST(StrictPemCheck, BodyLinesAndBase64) {
  // Wraps a body in the short label "K" and adds the line end after it, so a body is given without
  // its last one.
  const auto block = [](std::string_view body) {
    return "-----BEGIN K-----\n" + std::string(body) + "\n-----END K-----\n";
  };
  // 129 + 3 and 130 + 2 both make 132 characters, which is 33 whole quads, so only the
  // 129-character line limit tells the two rows apart. Padding may continue on the next line,
  // because the lines are joined before the quads are judged.
  const struct {
    std::string_view name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"one byte, two padding characters", "AA==", true},
      {"padding split over two lines", "AA=\n=", true},
      // Whole quads in both: only the line length differs.
      {"129-character line", std::string(129, 'A') + "\nAAA", true},
      {"130-character line", std::string(130, 'A') + "\nAA", false},
      {"length not a multiple of four", "AAA", false},
      {"padding in the middle", "AA==\nAAAA", false},
      {"three padding characters", "A===", false},
      {"only padding", "==", false},
      {"URL-safe alphabet", "-_8=", false},
      {"a space inside a line", "AA A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStrictPemSequence(block(c.body), PemBlockCount::kExactlyOne, "K", 65536),
              c.accepted)
        << c.name;
  }
}

TEST(StrictPemCheck, ByteLimitCountsTheWholeText) {
  const std::string pem = FixtureText("client_certificate.pem");
  // The limit is inclusive: a text of exactly that many bytes passes, and a limit one byte lower
  // refuses it.
  EXPECT_TRUE(IsStrictPemSequence(pem, PemBlockCount::kExactlyOne, kCertificate, pem.size()));
  EXPECT_FALSE(IsStrictPemSequence(pem, PemBlockCount::kExactlyOne, kCertificate, pem.size() - 1));
  // The limit holds before line ends are normalised.
  const std::string crlf = ReplaceAll(pem, "\n", "\r\n");
  // CR LF adds a byte per line, so this text is over the limit although it would fit once its line
  // ends were reduced to LF.
  EXPECT_FALSE(IsStrictPemSequence(crlf, PemBlockCount::kExactlyOne, kCertificate, pem.size()));
}

}  // namespace
}  // namespace kivovpn::app
