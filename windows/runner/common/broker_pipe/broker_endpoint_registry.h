// Publication of the broker endpoint record in the machine registry, its removal when the server
// stops, and the client's read of it, each behind the trust checks of the keys on the way.
#pragma once

#include <cstdint>
#include <optional>

#include "windows/runner/common/broker_pipe/broker_endpoint_record.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::broker_pipe {

// Writes the record as the value Endpoint (REG_BINARY) of SOFTWARE\KivoVPN\ServiceEndpointV2,
// creating the keys when missing. `error`: 13 for an invalid record, 5 for a key that is not
// trusted, else the code of the first failing call.
bool PublishBrokerEndpoint(const platform::SystemPaths& paths, const BrokerEndpointRecord& record,
                           uint32_t& error);

// Deletes the value only while it still holds this record, so that the record of a server that
// started since stays. Best effort: every failure ends it silently; the keys stay.
void RemoveBrokerEndpoint(const platform::SystemPaths& paths, const BrokerEndpointRecord& record);

// The published record, as a client may trust it: the same key checks, then only REG_BINARY of
// 44 bytes forming a valid record (else 13). Empty with `error` set when there is none to trust.
std::optional<BrokerEndpointRecord> ReadBrokerEndpoint(const platform::SystemPaths& paths,
                                                       uint32_t& error);

}  // namespace kivovpn::broker_pipe
