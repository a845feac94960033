// The connection to a service that is not the product's own (a base URI set by hand): one attempt
// to the URL's host by name, checked against the built-in roots, as any HTTP client would do.
#pragma once

#include <filesystem>
#include <memory>

#include "app/account/api_connector.h"
#include "app/account/curl_event_loop.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

class DirectApiConnector final : public ApiConnector {
 public:
  DirectApiConnector(CurlEventLoop& loop, TimerService& timers, std::filesystem::path ca_bundle);

  QCoro::Task<std::unique_ptr<ApiTransfer>> Open(ApiTransferRequest request, int64_t request_id,
                                                 CancelSignal cancel) override;

 private:
  CurlEventLoop& loop_;
  TimerService& timers_;
  std::filesystem::path ca_bundle_;
};

}  // namespace kivovpn::app
