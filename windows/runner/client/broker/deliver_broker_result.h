// Answers one channel call with what its broker transaction brought: the checked and decoded
// reply, or the error triple of the stage where it failed. The reply bytes are wiped either way.
#pragma once

#include "windows/runner/client/broker/broker_failure.h"
#include "windows/runner/common/codec/method_reply.h"

namespace kivovpn::client::broker {

// A reply that IsWellFormedBrokerReply refuses, or that the codec cannot decode, is answered
// broker_protocol_error.
void DeliverBrokerResult(codec::MethodReply& result, BrokerOutcome& outcome);

}  // namespace kivovpn::client::broker
