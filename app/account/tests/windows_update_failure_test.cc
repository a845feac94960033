/*
 * Checks the value that describes a failed update: a code with an optional stage, HTTP status,
 * Windows error, TLS reason and trust status. It is built either directly or by FromNative from
 * the loosely typed details of a channel error, and both ways drop a value that is out of range
 * instead of refusing the whole failure. WithStage then derives a copy with a stage. Most checks
 * go through ToString, which names just the fields that are set.
 */
#include "app/account/windows_update_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Bad details never hide the code: a field of the wrong type or range is skipped, and the caller's
// stage fills in for a missing or unknown one. HTTP statuses 404 and 599 are kept, 99 and 600
// dropped. A Windows error may be 4294967295 but not 4294967296, 0 or the floating-point 5.0.
// Trust statuses are accepted signed or unsigned, so -1 and 4294967295 give the same text, while
// -2147483649 fits neither form.
TEST(WindowsUpdateFailure, FromNativeDetailsTable) {
  const struct {
    TypedValue details;
    std::string text;
  } kCases[] = {
      {TypedValue(), "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValue("download_http"), "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{}, "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"stage", "download_http"}, {"http_status", int32_t{404}}},
       "WindowsUpdateFailure(update_busy, stage: download_http, HTTP: 404)"},
      {TypedValueMap{{"stage", "not_a_stage"}, {"http_status", int32_t{99}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"stage", int32_t{1}}, {"http_status", int32_t{600}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"http_status", int64_t{599}}, {"windows_error", int64_t{4294967295}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update, HTTP: 599, Windows: 4294967295)"},
      {TypedValueMap{{"windows_error", int64_t{4294967296}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"windows_error", int32_t{0}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"windows_error", 5.0}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"stage", "package_signature"}, {"trust_status", int32_t{-2146762496}}},
       "WindowsUpdateFailure(update_busy, stage: package_signature, trust: 2148204800)"},
      {TypedValueMap{{"trust_status", int32_t{-1}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update, trust: 4294967295)"},
      {TypedValueMap{{"trust_status", int64_t{4294967295}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update, trust: 4294967295)"},
      {TypedValueMap{{"trust_status", int32_t{0}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"trust_status", int64_t{-2147483649}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      {TypedValueMap{{"trust_status", int64_t{4294967296}}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
      // A TLS reason never comes from the desktop client.
      {TypedValueMap{{"reason", "certificate_expired"}, {"tls_reason", "peer_closed"}},
       "WindowsUpdateFailure(update_busy, stage: prepare_update)"},
  };
  for (const auto& c : kCases) {
    const WindowsUpdateFailure failure =
        WindowsUpdateFailure::FromNative("update_busy", c.details, "prepare_update");
    EXPECT_EQ(failure.ToString(), c.text);
    // The text of what() has to match ToString, so a handler that knows only std::exception
    // reports the same details.
    EXPECT_EQ(std::string(failure.what()), c.text);
    EXPECT_EQ(failure.TlsReason(), std::nullopt);
  }
  const auto trusted = WindowsUpdateFailure::FromNative(
      "update_untrusted_publisher", TypedValueMap{{"trust_status", int32_t{-2146762496}}}, "x");
  EXPECT_EQ(trusted.trust_status(), 2148204800u);
  // The stage x is no native stage but is kept: the fallback comes from the caller and is not
  // checked like a stage in the details.
  EXPECT_EQ(trusted.stage(), "x");
}

// The constructor applies the range rules too, so a failure built inside the app cannot carry a
// value that FromNative would refuse. All four details are out of range here, and the code alone
// remains.
TEST(WindowsUpdateFailure, KeepsOnlyValuesInRange) {
  const WindowsUpdateFailure failure(
      "update_request_failed",
      {.http_status = 42, .windows_error = 0, .trust_status = 0u, .tls_reason = "something_else"});
  EXPECT_EQ(failure.ToString(), "WindowsUpdateFailure(update_request_failed)");
  EXPECT_EQ(failure.http_status(), std::nullopt);
  EXPECT_EQ(failure.windows_error(), std::nullopt);
  EXPECT_EQ(failure.trust_status(), std::nullopt);
  EXPECT_EQ(failure.TlsReason(), std::nullopt);
}

// The innermost step knows best where it failed, so a stage once set is not replaced by an outer
// caller.
TEST(WindowsUpdateFailure, WithStageAddsAStageOnlyWhereNoneIsNamed) {
  const WindowsUpdateFailure bare("tls_handshake_failed", {.http_status = 503,
                                                           .windows_error = 12175,
                                                           .trust_status = 7u,
                                                           .tls_reason = "certificate_expired"});
  // Without a stage the text goes straight from the code to the details.
  EXPECT_EQ(bare.ToString(),
            "WindowsUpdateFailure(tls_handshake_failed, HTTP: 503, Windows: 12175, TLS: "
            "certificate_expired, trust: 7)");
  const WindowsUpdateFailure staged = bare.WithStage("update_check");
  EXPECT_EQ(staged.ToString(),
            "WindowsUpdateFailure(tls_handshake_failed, stage: update_check, HTTP: 503, Windows: "
            "12175, TLS: certificate_expired, trust: 7)");
  // The second stage is ignored and the result equals the failure it was called on, details
  // included.
  EXPECT_EQ(staged.WithStage("install_update"), staged);
  EXPECT_EQ(staged.code(), "tls_handshake_failed");
  EXPECT_EQ(staged.TlsReason(), "certificate_expired");

  // The unknown reason is dropped when the failure is built, so adding a stage later cannot bring
  // it back.
  const WindowsUpdateFailure unknown_reason("tls_handshake_failed", {.tls_reason = "odd"});
  EXPECT_EQ(unknown_reason.WithStage("update_check").ToString(),
            "WindowsUpdateFailure(tls_handshake_failed, stage: update_check)");
}

// Names must match exactly: Update_check fails by its capital letter, and download fails although
// download_http is a stage.
TEST(WindowsUpdateFailure, KnowsTheNativeStagesAndTlsReasons) {
  for (const char* stage : {"update_check", "download_http", "portable_restart", "token_create",
                            "installation_security"}) {
    EXPECT_TRUE(IsNativeUpdateStage(stage)) << stage;
  }
  for (const char* stage : {"", "manifest", "Update_check", "download"}) {
    EXPECT_FALSE(IsNativeUpdateStage(stage)) << stage;
  }
  EXPECT_TRUE(IsUpdateTlsReason("peer_closed"));
  EXPECT_FALSE(IsUpdateTlsReason("certificate_unknown"));
}

}  // namespace
}  // namespace kivovpn::app
