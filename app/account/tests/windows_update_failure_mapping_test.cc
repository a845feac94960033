/*
 * Checks how an exception from any step of an update becomes one WindowsUpdateFailure with a code,
 * a stage and details. WindowsUpdateFailureOf takes the exception, a default code and the stage
 * the caller was in. In the table, API, format, type and transport errors are placed at
 * update_check whatever stage the caller names, because they belong to the manifest request.
 * Channel errors, a missing handler and unknown exceptions take the caller's stage unless the
 * error names one. A second test covers the predicates that decide which codes may pass unchanged.
 */
#include "app/account/windows_update_failure_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/account/api_exception.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValueMap;

// Compares the whole text, so a detail that should have been dropped fails the row too. The
// foreign code disk_on_fire is replaced by the default code, yet its HTTP status 500 is kept. A
// trust status of -2146762496 is shown as the unsigned value 4294967296 - 2146762496 = 2148204800.
// The socket error 104 does not appear, whereas the resolver's Windows error 1236 does, and a
// Windows error of 0 is left out.
TEST(WindowsUpdateFailureOf, FailureMappingTable) {
  const struct {
    const char* what;
    std::exception_ptr error;
    // The caller's stage. Without one the text has no stage, unless the kind of error implies
    // update_check or the error brings its own.
    std::optional<std::string_view> stage;
    std::string expected;
  } kCases[] = {
      {"an update failure gets the stage it lacks",
       std::make_exception_ptr(WindowsUpdateFailure("update_not_prepared")), "install_update",
       "WindowsUpdateFailure(update_not_prepared, stage: install_update)"},
      {"an update failure keeps its own stage",
       std::make_exception_ptr(WindowsUpdateFailure("update_changed", {.stage = "environment"})),
       "install_update", "WindowsUpdateFailure(update_changed, stage: environment)"},
      {"a reply of the service",
       std::make_exception_ptr(ApiException::FromResponse(R"({"error":"maintenance"})",
                                                          UtcInstant{}, std::nullopt, 503)),
       "prepare_update",
       "WindowsUpdateFailure(update_request_failed, stage: update_check, HTTP: 503)"},
      {"the request core's time-out", std::make_exception_ptr(ApiException::RequestTimeout()),
       "prepare_update", "WindowsUpdateFailure(update_network_timeout, stage: update_check)"},
      {"a reply too large", std::make_exception_ptr(ApiException::ResponseTooLarge()),
       "prepare_update", "WindowsUpdateFailure(update_manifest_invalid, stage: update_check)"},
      {"a transport code with its Windows error",
       std::make_exception_ptr(ApiException::ResolutionUnavailable("broker_unavailable", 1236)),
       "prepare_update",
       "WindowsUpdateFailure(broker_unavailable, stage: update_check, Windows: 1236)"},
      {"a resolver time-out",
       std::make_exception_ptr(ApiException::ResolutionUnavailable("network_timeout", 0)),
       "prepare_update", "WindowsUpdateFailure(update_network_timeout, stage: update_check)"},
      {"no local cause: the error code",
       std::make_exception_ptr(ApiException::TransportUnsupported()), std::nullopt,
       "WindowsUpdateFailure(api_transport_unsupported, stage: update_check)"},
      {"an unknown local cause",
       std::make_exception_ptr(ApiException::Local(502, "invalid_device_configuration")),
       std::nullopt, "WindowsUpdateFailure(update_request_failed, stage: update_check)"},
      {"a format error", std::make_exception_ptr(FormatError("Invalid update ETag.")),
       "prepare_update", "WindowsUpdateFailure(update_manifest_invalid, stage: update_check)"},
      {"a type error", std::make_exception_ptr(TypeError("x")), "prepare_update",
       "WindowsUpdateFailure(update_manifest_invalid, stage: update_check)"},
      {"no handler for the channel",
       std::make_exception_ptr(MissingChannelHandler("kivovpn/update", "prepareUpdate")),
       "prepare_update", "WindowsUpdateFailure(update_unavailable, stage: prepare_update)"},
      {"a native code with its details",
       std::make_exception_ptr(ChannelError(
           "update_untrusted_publisher", "",
           TypedValueMap{{"stage", "package_signature"}, {"trust_status", int32_t{-2146762496}}})),
       "prepare_update",
       "WindowsUpdateFailure(update_untrusted_publisher, stage: package_signature, trust: "
       "2148204800)"},
      {"a foreign channel code",
       std::make_exception_ptr(
           ChannelError("disk_on_fire", "", TypedValueMap{{"http_status", 500}})),
       "prepare_update",
       "WindowsUpdateFailure(update_prepare_failed, stage: prepare_update, HTTP: 500)"},
      {"a channel error without the caller's stage",
       std::make_exception_ptr(ChannelError("update_busy", "")), std::nullopt,
       "WindowsUpdateFailure(update_busy)"},
      {"a socket failure",
       std::make_exception_ptr(TransportFailure(FailureKind::kSocket, "reset", 104)),
       "prepare_update", "WindowsUpdateFailure(update_network_failed, stage: update_check)"},
      {"an HTTP transport failure",
       std::make_exception_ptr(TransportFailure(FailureKind::kHttpTransport, "broken")),
       "prepare_update", "WindowsUpdateFailure(update_network_failed, stage: update_check)"},
      {"a time-out", std::make_exception_ptr(TransportFailure(FailureKind::kTimeout, "late")),
       "prepare_update", "WindowsUpdateFailure(update_network_timeout, stage: update_check)"},
      {"a TLS failure with its reason",
       std::make_exception_ptr(TransportFailure(
           FailureKind::kTls, "error:0A000086:SSL routines::certificate verify failed", 1,
           "CERTIFICATE_VERIFY_FAILED: certificate has expired")),
       "prepare_update",
       "WindowsUpdateFailure(tls_handshake_failed, stage: update_check, TLS: certificate_expired)"},
      {"a TLS failure without one",
       std::make_exception_ptr(TransportFailure(FailureKind::kTls, "odd")), "prepare_update",
       "WindowsUpdateFailure(tls_handshake_failed, stage: update_check)"},
      {"a state error", std::make_exception_ptr(StateError("x")), "discard_update",
       "WindowsUpdateFailure(update_storage_failed, stage: discard_update)"},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), "discard_update",
       "WindowsUpdateFailure(update_storage_failed, stage: discard_update)"},
      {"nothing at all", nullptr, std::nullopt, "WindowsUpdateFailure(update_storage_failed)"},
  };
  for (const auto& c : kCases) {
    // Mirrors callers that use a different default for each operation. An empty stage compares
    // unequal to any text, so those rows get update_storage_failed. The default shows in the
    // result only where the exception carries no code that can be used.
    const std::string_view default_code =
        c.stage == "prepare_update" ? "update_prepare_failed" : "update_storage_failed";
    // The last row passes a null exception_ptr. Rethrowing that is undefined behaviour, so the
    // mapping has to recognise it before looking inside and answer with the default code.
    EXPECT_EQ(WindowsUpdateFailureOf(c.error, default_code, c.stage).ToString(), c.expected)
        << c.what;
  }
}

// The preinstall step is supplied by the caller and reports its reasons as channel errors. These
// codes must reach the user as they are, or a busy VPN would look like a general preinstall
// failure.
TEST(WindowsUpdateFailureOf, PreinstallCodesOfTheCallerPassAsNativeCodes) {
  // The third code does not begin with update_, so the codes cannot be recognised by their prefix.
  for (const char* code : {"update_busy", "update_vpn_cleanup_failed", "maintenance_in_progress"}) {
    EXPECT_TRUE(IsNativeUpdateFailureCode(code)) << code;
    // The default differs from each code in the list, so a code that got lost would show up as
    // update_preinstall_failed.
    EXPECT_EQ(WindowsUpdateFailureOf(std::make_exception_ptr(ChannelError(code, "")),
                                     "update_preinstall_failed", std::nullopt)
                  .code(),
              code);
  }
  // The code update_changed is kept when it comes in a WindowsUpdateFailure, as in the table
  // above. In a ChannelError it does not count as a native code and gives way to the default.
  EXPECT_EQ(WindowsUpdateFailureOf(std::make_exception_ptr(ChannelError("update_changed", "")),
                                   "update_preinstall_failed", std::nullopt)
                .code(),
            "update_preinstall_failed");
  // Transport codes form a set of their own: a code that passes as native, such as update_busy, is
  // not one of them.
  EXPECT_TRUE(IsUpdateTransportFailureCode("service_unavailable"));
  EXPECT_FALSE(IsUpdateTransportFailureCode("update_busy"));
}

}  // namespace
}  // namespace kivovpn::app
