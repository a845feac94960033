/*
 * Turns the outcome of one broker transaction into one answer on the channel call. A failed
 * transaction is described from its stage, error and refusal. A successful one goes through the
 * bounds check, then the decoder, and the kind of the decoded envelope picks the answer.
 */
#include "windows/runner/client/broker/deliver_broker_result.h"

#include <utility>

#include "windows/runner/client/broker/broker_reply_check.h"
#include "windows/runner/common/codec/method_call_codec.h"

namespace kivovpn::client::broker {

void DeliverBrokerResult(codec::MethodReply& result, BrokerOutcome& outcome) {
  // Taken out of `outcome` before the first return, so the bytes end with this function on the
  // failure path too.
  platform::SecretBytes reply = std::move(outcome.reply);
  if (!outcome.succeeded) {
    codec::BrokerError error = DescribeBrokerFailure(outcome.stage, outcome.error, outcome.refusal);
    result.Error(error.code, error.message, std::move(error.details));
    return;
  }
  // A refused reply skips the decoder and leaves this envelope as constructed, which has to read
  // as kInvalid for the protocol error below.
  codec::DecodedEnvelope decoded;
  if (IsWellFormedBrokerReply(reply)) decoded = codec::MethodCallCodec().DecodeEnvelope(reply);
  switch (decoded.kind) {
    case codec::EnvelopeKind::kSuccess:
      result.Success(std::move(decoded.result));
      return;
    case codec::EnvelopeKind::kError:
      result.Error(decoded.error.code, decoded.error.message, std::move(decoded.error.details));
      return;
    case codec::EnvelopeKind::kInvalid:
      result.Error(kProtocolErrorCode, kProtocolErrorMessage);
      return;
  }
}

}  // namespace kivovpn::client::broker
