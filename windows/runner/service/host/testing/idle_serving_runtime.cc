#include "windows/runner/service/host/testing/idle_serving_runtime.h"

namespace kivovpn::host {

bool IdleServingRuntime::RecoverPersisted(std::string& owner) {
  // Nothing can have been installed by a run of this build, so there is nothing to adopt.
  owner.clear();
  return true;
}

bool IdleServingRuntime::SetClientApplication(const std::filesystem::path& image) {
  client_application_ = image;
  return true;
}

std::optional<codec::TypedValueMap> IdleServingRuntime::CollectSnapshotRequest(
    std::string_view /*caller*/, bool /*owner_is_caller*/, bool /*owned_by_another_user*/) {
  // No collector exists yet; the dispatcher answers that diagnostics are unavailable.
  return std::nullopt;
}

void IdleServingRuntime::HandleWireGuardRequest(const codec::MethodCall& /*call*/,
                                                codec::MethodReply& reply) {
  reply.NotImplemented();
}

void IdleServingRuntime::HandleOpenVpnRequest(const codec::MethodCall& /*call*/,
                                              codec::MethodReply& reply) {
  reply.NotImplemented();
}

}  // namespace kivovpn::host
