// How tests talk to the test application module: its control channel and the host channel it
// reports its start on.
#pragma once

namespace kivovpn::engine::testing {

// Calls the test makes on the module's control channel:
//   "invoke" {channel, method, arguments} -> the module calls `method` on `channel` and answers
//       {"kind": "success"|"error"|"notImplemented", "value" | "code", "message", "details"}
//   "listen" {channel} -> the module handles `channel`, answering every call with null
//   "received" {channel} -> the calls that reached it: [{"method", "arguments"}, ...]
inline constexpr char kTestAppControlChannel[] = "kivovpn/test_app";
inline constexpr char kTestAppInvokeMethod[] = "invoke";
inline constexpr char kTestAppListenMethod[] = "listen";
inline constexpr char kTestAppReceivedMethod[] = "received";

// Sent once by the module's entry point, without a reply:
//   "started" {"abiVersion": int, "arguments": [string...], "drew": bool}
inline constexpr char kTestHostChannel[] = "kivovpn/test_host";
inline constexpr char kTestHostStartedMethod[] = "started";

}  // namespace kivovpn::engine::testing
