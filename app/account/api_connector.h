// How one request of the account-service client reaches the service: a connector walks its
// candidates (addresses, trust) and hands back a transfer whose connection is open and whose
// request is on its way.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>

#include "app/account/api_transfer.h"
#include "app/runtime/cancel_signal.h"

namespace kivovpn::app {

class ApiConnector {
 public:
  virtual ~ApiConnector() = default;

  // `request` comes without address or trust: the connector chooses them per attempt. Returns
  // once an attempt reached TransferMark::kOpenCompleted. Throws an ApiException
  // ("api_transport_unsupported", "api_resolution_unavailable"), the last attempt's failure, or a
  // TransportFailure "API connection cancelled." once `cancel` fired (the request's budget ran
  // out or the request was cancelled). `request_id` tags the traces of this request.
  virtual QCoro::Task<std::unique_ptr<ApiTransfer>> Open(ApiTransferRequest request,
                                                         int64_t request_id,
                                                         CancelSignal cancel) = 0;
};

}  // namespace kivovpn::app
