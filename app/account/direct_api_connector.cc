/*
 * Starts one transfer and returns it once it has opened. The cancel signal can abort it only
 * during that wait; afterwards the caller owns it.
 */
#include "app/account/direct_api_connector.h"

#include <exception>
#include <utility>

#include "app/runtime/failure.h"

namespace kivovpn::app {

DirectApiConnector::DirectApiConnector(CurlEventLoop& loop, TimerService& timers,
                                       std::filesystem::path ca_bundle)
    : loop_(loop), timers_(timers), ca_bundle_(std::move(ca_bundle)) {}

QCoro::Task<std::unique_ptr<ApiTransfer>> DirectApiConnector::Open(ApiTransferRequest request,
                                                                   int64_t request_id,
                                                                   CancelSignal cancel) {
  static_cast<void>(request_id);
  const auto cancelled = [] {
    return std::make_exception_ptr(
        TransportFailure(FailureKind::kHttpTransport, "API connection cancelled."));
  };
  // Tested before Start, so a signal that already fired creates no transfer.
  if (cancel.fired()) std::rethrow_exception(cancelled());
  // Any address the request came with is dropped, leaving the host name to decide where to
  // connect.
  request.address.reset();
  std::unique_ptr<ApiTransfer> transfer = ApiTransfer::Start(
      loop_, timers_, std::move(request), ApiTrust{.ca_bundle = ca_bundle_, .store = nullptr});
  // The action holds a raw pointer; being declared after the transfer, the subscription is
  // destroyed first if Opened throws.
  CancelSubscription subscription =
      cancel.OnFire([attempt = transfer.get(), cancelled] { attempt->Abort(cancelled()); });
  co_await transfer->Opened();
  // Once handed on, the transfer is the request's to abort.
  subscription = CancelSubscription();
  co_return transfer;
}

}  // namespace kivovpn::app
