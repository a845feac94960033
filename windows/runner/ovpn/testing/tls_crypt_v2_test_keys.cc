/*
 * Runs the openvpn program up to twice, first for a server key if its file is missing, then for a
 * client key made from it, and reads the client key back as text. A failed step fills `error` and
 * returns an empty optional.
 */
#include "windows/runner/ovpn/testing/tls_crypt_v2_test_keys.h"

#include <fstream>
#include <iterator>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::ovpn::testing {

std::optional<SecretText> MakeTlsCryptV2Keys(const std::filesystem::path& server_key,
                                             const std::filesystem::path& client_key,
                                             std::string& error) {
  std::string output;
  // An existing server key is kept, so client keys from earlier calls still match it.
  if (!std::filesystem::exists(server_key) &&
      platform::RunLabCommand({"openvpn", "--genkey", "tls-crypt-v2-server", server_key.string()},
                              &output) != platform::kErrorSuccess) {
    error = "openvpn cannot make a tls-crypt-v2 server key: " + output;
    return std::nullopt;
  }
  if (platform::RunLabCommand({"openvpn", "--tls-crypt-v2", server_key.string(), "--genkey",
                               "tls-crypt-v2-client", client_key.string()},
                              &output) != platform::kErrorSuccess) {
    error = "openvpn cannot make a tls-crypt-v2 client key: " + output;
    return std::nullopt;
  }
  std::ifstream in(client_key, std::ios::binary);
  SecretText key(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  // A file that cannot be opened ends up here too, as the iterators then yield nothing.
  if (key.empty()) {
    error = "openvpn wrote no tls-crypt-v2 client key";
    return std::nullopt;
  }
  return key;
}

}  // namespace kivovpn::ovpn::testing
