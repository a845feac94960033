// The Windows trust check on a scripted end of a real messenger: what is asked, what each reply
// becomes, and what is traced.
#include "app/account/windows_tls_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::RunTask;
using testing::ScriptedAnswer;

// The host the checker is built with; a request has to name exactly this one.
constexpr char kHost[] = "api.kivo.test";
// Differs from the anchor below, so a checker that handed back the certificate it was sent would
// fail the test.
const std::vector<uint8_t> kDer = {0x30, 0x82, 0x00, 0x01};
const std::vector<uint8_t> kAnchor = {0x30, 0x03, 0x01, 0x02, 0x03};

class WindowsTlsTrustTest : public ::testing::Test {
 protected:
  // This body runs after the members below have been constructed, but before the test's own code.
  WindowsTlsTrustTest() { testing::RequireCoreApplication(); }

  // Returns the trust lines in log order, each cut so that it starts at "area=". What stands
  // before that, including the time, varies between runs and can't be compared.
  std::vector<std::string> TrustLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : DiagnosticLog::RecentLines()) {
      const size_t at = line.find(" area=tls_trust ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 1));
    }
    return lines;
  }

  testing::RecordedTrace trace_;
  // The order of these members matters. The client and the scripted end are both built on the
  // pair, and the checker on the client; as destruction runs in reverse, the pair outlives them
  // all.
  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  testing::ScriptedChannelEnd end_{pair_, kWindowsTlsTrustChannel};
  WindowsTlsTrust trust_{channels_, kHost};
};

TEST_F(WindowsTlsTrustTest, ARequestThatMayNotBeMadeNeverReachesTheChannel) {
  struct Case {
    std::string name;
    std::vector<uint8_t> der;
    std::string host;
  };
  // The host is compared exactly, so a difference in case alone is enough for a refusal. 65,537
  // bytes is one more than 64 KiB.
  const std::vector<Case> cases = {
      {"another host", kDer, "other.kivo.test"},
      {"the host in another case", kDer, "API.kivo.test"},
      {"no certificate", {}, kHost},
      {"65,537 bytes", std::vector<uint8_t>(65537, 0x30), kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RunTask(trust_.VerifyApiCertificate(c.der, c.host));
      ADD_FAILURE() << "asked";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), "Invalid Windows TLS verification request.");
    }
  }
  // The exception alone would not show when the request was refused. An empty call list proves
  // that it happened before anything was sent.
  EXPECT_TRUE(end_.calls().empty());
}

TEST_F(WindowsTlsTrustTest, TheVerdictIsTheAnchorOrNoneAndIsTraced) {
  // A rejection is a normal result, an empty optional, and not an exception. Errors are left for
  // malformed replies and channel failures.
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::optional<std::vector<uint8_t>> anchor;
    std::string line;  // the tls_trust line without its time
  };
  // The trace line holds only what the reply supplied: without details there is no code and no
  // status. A windows_error of 0 is left out, while a trust_status of 0 is written. Numbers appear
  // in decimal, so 0x800B0109 reads 2148204809 and 0x20 reads 32.
  const std::vector<Case> cases = {
      {"trusted",
       ScriptedAnswer::Value(TypedValueMap{{"trusted", true},
                                           {"certificate_role", "server"},
                                           {"trust_status", int64_t{0}},
                                           {"windows_error", int64_t{0}},
                                           {"anchor_der", kAnchor}}),
       kAnchor,
       "area=tls_trust event=trusted code=server_certificate "
       "stage=windows_certificate_verification trust_status=0"},
      {"rejected",
       ScriptedAnswer::Value(TypedValueMap{{"trusted", false},
                                           {"certificate_role", "ca"},
                                           {"trust_status", int64_t{0x20}},
                                           {"windows_error", int64_t{0x800B0109}}}),
       std::nullopt,
       "area=tls_trust event=rejected code=ca_chain stage=windows_certificate_verification "
       "windows_error=2148204809 trust_status=32"},
      {"rejected without details", ScriptedAnswer::Value(TypedValueMap{{"trusted", false}}),
       std::nullopt, "area=tls_trust event=rejected stage=windows_certificate_verification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_.Script("verifyApiCertificate", c.answer);
    EXPECT_EQ(RunTask(trust_.VerifyApiCertificate(kDer, kHost)), c.anchor);
    // Lines from earlier cases are still in the log, so only the last one belongs to this case.
    // Each case expects a different line, so a leftover one can't pass for it.
    const std::vector<std::string> lines = TrustLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
  const std::vector<TypedValue> asked = end_.ArgumentsOf("verifyApiCertificate");
  // One call for each case means that a rejection is not asked again. The assertion also has to
  // stop the test here, because the next line reads the first element.
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(asked[0], TypedValue(TypedValueMap{{"certificate_der", kDer}, {"hostname", kHost}}));
}

TEST_F(WindowsTlsTrustTest, AMalformedReplyOrAChannelErrorFails) {
  // A reply that claims trust while giving a trust_status of 1 contradicts itself. It must fail
  // even though it carries an anchor, rather than return that anchor.
  end_.Script("verifyApiCertificate",
              ScriptedAnswer::Value(TypedValueMap{{"trusted", true}, {"trust_status", int64_t{1}},
                                                  {"windows_error", int64_t{0}},
                                                  {"anchor_der", kAnchor}}));
  try {
    RunTask(trust_.VerifyApiCertificate(kDer, kHost));
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.message(), "Contradictory Windows TLS verification status.");
  }
  // An error from the other end keeps its own code, so callers can tell a busy checker from a
  // malformed reply.
  end_.Script("verifyApiCertificate", ScriptedAnswer::Error("tls_trust_busy", ""));
  try {
    RunTask(trust_.VerifyApiCertificate(kDer, kHost));
    ADD_FAILURE() << "accepted";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "tls_trust_busy");
  }
  end_.Script("verifyApiCertificate", ScriptedAnswer::NotImplemented());
  EXPECT_THROW(RunTask(trust_.VerifyApiCertificate(kDer, kHost)), MissingChannelHandler);
  // None of the three failures is a verdict, so none may leave a trusted or rejected line in the
  // trace.
  EXPECT_TRUE(TrustLines().empty());
}

}  // namespace
}  // namespace kivovpn::app
