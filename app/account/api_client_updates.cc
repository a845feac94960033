// The update manifest on the request core: the client's cache decides when to ask, this sends the
// one request and hands back the reply's status, body and caching headers.
#include <utility>

#include "app/account/api_client.h"
#include "app/account/cached_windows_update_manifests.h"

namespace kivovpn::app {

QCoro::Task<std::optional<WindowsUpdateRelease>> ApiClient::LatestWindowsUpdate(
    std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) {
  co_return co_await update_manifests_->LatestWindowsUpdate(std::move(arch), package, freshness);
}

QCoro::Task<WindowsUpdateManifestReply> ApiClient::SendWindowsUpdateManifestRequest(
    WindowsUpdateManifestRequest request) {
  ApiRequestOptions options;
  options.cache_control = std::move(request.cache_control);
  options.if_none_match = std::move(request.if_none_match);
  options.allow_not_modified = true;
  const std::unique_ptr<ApiResponse> response =
      co_await Request("GET", std::move(request.target), std::move(options));
  WindowsUpdateManifestReply reply;
  reply.status = response->status();
  reply.etag = response->Header("etag");
  reply.cache_control = response->Header("cache-control");
  reply.age = response->Header("age");
  reply.body = co_await ReadResponseBody(*response);
  co_return reply;
}

}  // namespace kivovpn::app
