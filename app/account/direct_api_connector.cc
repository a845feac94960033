#include "app/account/direct_api_connector.h"

#include <utility>

#include "app/account/api_exception.h"

namespace kivovpn::app {

DirectApiConnector::DirectApiConnector(CurlEventLoop& loop, TimerService& timers,
                                       std::filesystem::path ca_bundle)
    : loop_(loop), timers_(timers), ca_bundle_(std::move(ca_bundle)) {}

QCoro::Task<std::unique_ptr<ApiTransfer>> DirectApiConnector::Open(ApiTransferRequest request,
                                                                   int64_t request_id,
                                                                   CancelSignal cancel) {
  static_cast<void>(request_id);
  static_cast<void>(cancel);
  auto transfer = ApiTransfer::Start(loop_, timers_, std::move(request), ApiTrust{.ca_bundle = ca_bundle_, .store = nullptr});
  co_await transfer->Opened();
  co_return transfer;
}

}  // namespace kivovpn::app
