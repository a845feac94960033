// A reply of the account service whose status and headers are in and whose body is not yet read.
// It carries what the body readers need to go on with the same request: its transfer, its trace
// id and the moment its budget started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/account/api_transfer.h"

namespace kivovpn::app {

class ApiResponse {
 public:
  ApiResponse(std::unique_ptr<ApiTransfer> transfer, ApiResponseHead head, int64_t request_id,
              int64_t started_ms)
      : transfer_(std::move(transfer)),
        head_(std::move(head)),
        request_id_(request_id),
        started_ms_(started_ms) {}
  ApiResponse(const ApiResponse&) = delete;
  ApiResponse& operator=(const ApiResponse&) = delete;

  int status() const { return head_.status; }
  const ApiResponseHead& head() const { return head_; }
  // The first header of that (lower-case) name.
  std::optional<std::string> Header(std::string_view lower_name) const {
    return head_.Header(lower_name);
  }

  // The request's trace id and the monotonic milliseconds its 20 s budget counts from.
  int64_t request_id() const { return request_id_; }
  int64_t started_ms() const { return started_ms_; }

  ApiTransfer& transfer() { return *transfer_; }
  // Set once a body reader took the body: the reply is read (or drained) only once.
  bool body_taken() const { return body_taken_; }
  void MarkBodyTaken() { body_taken_ = true; }

 private:
  std::unique_ptr<ApiTransfer> transfer_;
  ApiResponseHead head_;
  int64_t request_id_;
  int64_t started_ms_;
  bool body_taken_ = false;
};

}  // namespace kivovpn::app
