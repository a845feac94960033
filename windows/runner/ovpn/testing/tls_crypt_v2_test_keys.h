// tls-crypt-v2 keys for a test server, made by openvpn itself so the server certainly accepts them:
// the server key stays a file of the test's folder, the client key comes back as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "windows/runner/ovpn/testing/test_pki.h"

namespace kivovpn::ovpn::testing {

// Writes a fresh server key to `server_key` (if it does not exist yet) and returns a fresh client
// key wrapped with it (`client_key` is the file openvpn writes it to). Empty with a reason.
std::optional<SecretText> MakeTlsCryptV2Keys(const std::filesystem::path& server_key,
                                             const std::filesystem::path& client_key,
                                             std::string& error);

}  // namespace kivovpn::ovpn::testing
