// Which broker operations only read state, and which give up the runtime owner when they
// complete; the dispatcher's gates and its release step follow these two answers.
#pragma once

#include <string_view>

namespace kivovpn::dispatch {

// The eight read-only operations (the snapshot, the six state queries and OpenVPN's
// availability); false for any other name, unknown names included.
bool IsReadOnlyBrokerMethod(std::string_view method);

// The disconnects, wireguard.resetIdentity and openvpn.deleteProfile always; when nobody owned
// the runtime before the request, also the identity operations and the two reconnects.
bool IsOwnershipReleasingMethod(std::string_view method, bool owner_was_set);

}  // namespace kivovpn::dispatch
