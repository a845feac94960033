/*
 * Pins both sides of what CheckWindowsTrustReply does with a decoded reply: a well-formed one
 * becomes a WindowsTrustVerdict, a malformed or self-contradicting one raises a FormatError with a
 * fixed message. The first test drives accepted and refused replies through one table and one
 * loop. The second checks the status numbers and the anchor bytes, which that loop does not
 * compare. Every reply is built in place, so neither test depends on the other.
 */
#include "app/account/windows_trust_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Three bytes will do because the anchor is judged by type and size here, not parsed as a
// certificate.
const std::vector<uint8_t> kAnchor = {0x30, 0x82, 0x01};

TEST(WindowsTrustReplyCheck, EachReplyIsAVerdictOrItsRefusal) {
  // A refused case is compared by refusal alone, so trusted and role_code matter only where
  // refusal is empty.
  struct Case {
    std::string name;
    TypedValue reply;
    std::string refusal;  // empty: accepted
    bool trusted = false;
    // Holds the verdict's own code, not the reply's text: "server" comes back as
    // "server_certificate" and "ca" as "ca_chain". Without a certificate_role it stays empty.
    std::optional<std::string> role_code = std::nullopt;
  };
  const auto map = [](TypedValueMap entries) { return TypedValue(std::move(entries)); };
  // The greatest size accepted. The case with 65,537 bytes pins the limit from the other side.
  const std::vector<uint8_t> largest(65536, 0x30);
  // Both status numbers may be 32-bit or 64-bit integers, must come together and must lie between
  // 0 and 4294967295: that value passes, while 4294967296 and -1 do not. The case with a sixth key
  // is also a rejection with an anchor, yet it expects the general message, so the shape of the
  // map is judged before the anchor.
  const std::vector<Case> cases = {
      {"trusted with a clean status and an anchor",
       map({{"trusted", true}, {"trust_status", int64_t{0}}, {"windows_error", int32_t{0}},
            {"anchor_der", kAnchor}, {"certificate_role", "server"}}),
       "", true, "server_certificate"},
      {"trusted with only an anchor", map({{"trusted", true}, {"anchor_der", largest}}), "", true},
      {"rejected with its status", map({{"trusted", false}, {"trust_status", int64_t{0x20}},
                                         {"windows_error", int64_t{4294967295}},
                                         {"certificate_role", "ca"}}),
       "", false, "ca_chain"},
      {"rejected bare", map({{"trusted", false}}), "", false},

      {"not a map", TypedValue(true), "Invalid Windows TLS verification response."},
      {"null", TypedValue(), "Invalid Windows TLS verification response."},
      {"a sixth key",
       map({{"trusted", false}, {"trust_status", int64_t{0}}, {"windows_error", int64_t{0}},
            {"certificate_role", "server"}, {"anchor_der", kAnchor}, {"extra", 1}}),
       "Invalid Windows TLS verification response."},
      {"a key that is no text", map({{"trusted", false}, {int32_t{1}, 1}}),
       "Invalid Windows TLS verification response."},
      {"no trusted", map({{"trust_status", int64_t{0}}, {"windows_error", int64_t{0}}}),
       "Invalid Windows TLS verification response."},
      {"trusted as a number", map({{"trusted", int32_t{1}}}),
       "Invalid Windows TLS verification response."},
      {"a negative status", map({{"trusted", false}, {"trust_status", int32_t{-1}},
                                 {"windows_error", int32_t{0}}}),
       "Invalid Windows TLS verification status."},
      {"a status above 32 bits", map({{"trusted", false}, {"trust_status", int64_t{0}},
                                      {"windows_error", int64_t{4294967296}}}),
       "Invalid Windows TLS verification status."},
      {"a status as text", map({{"trusted", false}, {"trust_status", "0"},
                                {"windows_error", int64_t{0}}}),
       "Invalid Windows TLS verification status."},
      {"a status as a float", map({{"trusted", false}, {"trust_status", 0.0},
                                   {"windows_error", int64_t{0}}}),
       "Invalid Windows TLS verification status."},
      {"a status without its error", map({{"trusted", false}, {"trust_status", int64_t{0}}}),
       "Incomplete Windows TLS verification status."},
      {"an error without its status", map({{"trusted", true}, {"windows_error", int64_t{0}},
                                           {"anchor_der", kAnchor}}),
       "Incomplete Windows TLS verification status."},
      {"an unknown role", map({{"trusted", false}, {"certificate_role", "leaf"}}),
       "Invalid Windows TLS certificate role."},
      {"a role that is no text", map({{"trusted", false}, {"certificate_role", true}}),
       "Invalid Windows TLS certificate role."},
      {"trusted with trust status 1", map({{"trusted", true}, {"trust_status", int64_t{1}},
                                           {"windows_error", int64_t{0}}, {"anchor_der", kAnchor}}),
       "Contradictory Windows TLS verification status."},
      {"trusted with a Windows error", map({{"trusted", true}, {"trust_status", int64_t{0}},
                                            {"windows_error", int64_t{5}}, {"anchor_der", kAnchor}}),
       "Contradictory Windows TLS verification status."},
      {"rejected with an anchor", map({{"trusted", false}, {"anchor_der", kAnchor}}),
       "Unexpected Windows TLS trust anchor."},
      {"rejected with a null anchor", map({{"trusted", false}, {"anchor_der", nullptr}}),
       "Unexpected Windows TLS trust anchor."},
      {"trusted without an anchor", map({{"trusted", true}}), "Invalid Windows TLS trust anchor."},
      {"trusted with an empty anchor", map({{"trusted", true}, {"anchor_der", std::vector<uint8_t>{}}}),
       "Invalid Windows TLS trust anchor."},
      {"trusted with 65,537 bytes",
       map({{"trusted", true}, {"anchor_der", std::vector<uint8_t>(65537, 0x30)}}),
       "Invalid Windows TLS trust anchor."},
      {"trusted with the anchor as text", map({{"trusted", true}, {"anchor_der", "MIIB"}}),
       "Invalid Windows TLS trust anchor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const WindowsTrustVerdict verdict = CheckWindowsTrustReply(c.reply);
      // Reached only when nothing was thrown, so a reply that should have been refused fails here
      // on its non-empty refusal text.
      EXPECT_EQ(c.refusal, "") << "accepted";
      EXPECT_EQ(verdict.trusted, c.trusted);
      // Trust and anchor go together: a trusted reply lacking an anchor and a rejected reply
      // bringing one are both refused.
      EXPECT_EQ(verdict.anchor_der.has_value(), c.trusted);
      EXPECT_EQ(verdict.role_code, c.role_code);
    } catch (const FormatError& error) {
      // An accepted case that throws fails here, because its expected text is empty.
      EXPECT_EQ(error.message(), c.refusal);
    }
  }
}

TEST(WindowsTrustReplyCheck, TheVerdictCarriesTheStatusAndACopyOfTheAnchor) {
  const WindowsTrustVerdict trusted = CheckWindowsTrustReply(TypedValue(TypedValueMap{
      {"trusted", true}, {"trust_status", int32_t{0}}, {"windows_error", int64_t{0}},
      {"anchor_der", kAnchor}}));
  // Compares an optional with a plain vector, which holds only if a value is present and its bytes
  // are equal.
  EXPECT_EQ(trusted.anchor_der, kAnchor);
  EXPECT_EQ(trusted.trust_status, 0);
  EXPECT_EQ(trusted.windows_error, 0);
  // 0x10020 is 65568, more than 16 bits can hold, so a narrowed status field would show up.
  const WindowsTrustVerdict rejected = CheckWindowsTrustReply(TypedValue(TypedValueMap{
      {"trusted", false}, {"trust_status", int64_t{0x10020}}, {"windows_error", int64_t{87}}}));
  EXPECT_EQ(rejected.trust_status, 0x10020);
  EXPECT_EQ(rejected.windows_error, 87);
  EXPECT_FALSE(rejected.role_code);
}

}  // namespace
}  // namespace kivovpn::app
