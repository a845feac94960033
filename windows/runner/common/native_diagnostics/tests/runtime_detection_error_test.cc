/*
 * Checks that the reply and the log line both carry the error that was set before the call, even
 * when logging changes it. Each case sets the error, calls RuntimeDetectionError, decodes the
 * encoded reply and compares it and the recorded line with the expected text.
 */
#include "windows/runner/common/native_diagnostics/runtime_detection_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/common/codec/encoded_method_result.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::native_diagnostics {
namespace {

// Overwrites the thread's last error when it logs, as a real file writer may.
class ClobberingWriter final : public NativeDiagnosticsWriter {
 public:
  std::vector<std::string> lines;
  void WriteBrokerStage(std::string_view) override {}
  void WriteLastOperation(std::string_view, std::string_view) override {}
  void WriteLastError(std::string_view, std::string_view) override {}
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    // If the error were read after logging, the reply's details would hold success instead of the
    // case's error.
    platform::SetLastError(platform::kErrorSuccess);
    lines.push_back(std::string(area) + " " + std::string(event) + " " + std::string(code));
  }
};

struct Case {
  bool identify_failure;
  uint32_t last_error;
  std::string_view code;
  std::string_view message;
};

// The texts are written out rather than taken from the header's constants, so a change to a
// constant fails here. The second error has its top bit set, so it also shows that the number is
// not turned negative.
constexpr Case kCases[] = {
    {true, platform::kErrorAccessDenied, "runtime_detection_failed",
     "Windows could not identify this KivoVPN copy."},
    {false, platform::kTrustENoSignature, "runtime_status_unavailable",
     "Windows could not read the VPN runtime status."},
};

TEST(RuntimeDetectionError, AnswersAndLogsTheLastError) {
  for (const Case& c : kCases) {
    ClobberingWriter writer;
    codec::EncodedMethodResult reply;
    // Set last, after the writer and the reply are built, so that their construction cannot
    // disturb it.
    platform::SetLastError(c.last_error);
    RuntimeDetectionError(reply, c.identify_failure, writer);

    const codec::DecodedEnvelope envelope = codec::MethodCallCodec().DecodeEnvelope(reply.bytes());
    ASSERT_EQ(envelope.kind, codec::EnvelopeKind::kError);
    EXPECT_EQ(envelope.error.code, c.code);
    EXPECT_EQ(envelope.error.message, c.message);
    codec::TypedValueMap details;
    details.emplace(codec::TypedValue("win32_error"), codec::TypedValue(int64_t{c.last_error}));
    EXPECT_EQ(envelope.error.details, codec::TypedValue(details));
    // Comparing the whole vector also proves that exactly one line was logged.
    EXPECT_EQ(writer.lines, std::vector<std::string>{"runtime " + std::string(c.code) + " " +
                                                     std::to_string(c.last_error)});
  }
}

}  // namespace
}  // namespace kivovpn::native_diagnostics
