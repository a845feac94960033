// What a failed sign-in says: the stage it failed in gives its trace stage and whether the
// service had already accepted the sign-in or the account was being finalized on this computer.
#pragma once

#include <exception>
#include <string>

namespace kivovpn::app {

enum class SignInStage { kExchange, kProfileRequest, kLocalIdentity, kTokenSave, kDeviceList };

struct SignInStageInfo {
  const char* trace_stage;
  bool finalizing;
  bool accepted;
};

SignInStageInfo DescribeSignInStage(SignInStage stage);

enum class SignInRoute { kPassword, kBrowser };

// The controller message for `failure` of a sign-in by `route` in `stage`.
std::string SignInFailureMessage(const std::exception_ptr& failure, SignInStage stage,
                                 SignInRoute route);

}  // namespace kivovpn::app
