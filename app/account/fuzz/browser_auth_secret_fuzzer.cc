// Fuzzes the canonical-secret check against OpenSSL's base64 decoder (a decode to 32 bytes that
// encodes back to the same text), the query splitting, the exchange's local checks and the
// reading of its reply (nothing but the exchange's own failure may come out).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/api_exception.h"
#include "app/account/browser_auth_secret.h"
#include "app/account/browser_auth_uri.h"
#include "app/account/browser_callback.h"
#include "app/account/desktop_token_exchange.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The oracle: standard base64 after the URL-safe letters are mapped back and one "=" appended.
bool CanonicalByOpenSsl(std::string_view text) {
  if (text.size() != 43) return false;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard += '=';
  unsigned char decoded[33];
  const int length =
      EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(standard.data()),
                      static_cast<int>(standard.size()));
  if (length != 33) return false;  // the block decoder counts the padding's byte
  return Base64UrlEncode(std::span<const uint8_t>(decoded, 32)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Require(IsCanonicalBrowserAuthSecret(text) == CanonicalByOpenSsl(text));

  std::vector<QueryParameter> parameters;
  if (SplitQuery(text, parameters)) {
    size_t total = 0;
    for (const QueryParameter& parameter : parameters) {
      total += parameter.name.size() + parameter.value.size();
    }
    Require(total <= size && parameters.size() <= size + 1);
  }

  const size_t cut = size / 3;
  const std::span<const uint8_t> bytes(data, size);
  if (IsDesktopTokenRequestValid(bytes.first(cut), bytes.subspan(cut, cut), text.substr(2 * cut))) {
    Require(IsCanonicalBrowserAuthSecret(bytes.first(cut)));
    Require(text.substr(2 * cut).starts_with("http://127.0.0.1:"));
  }
  try {
    const AuthSession session = DesktopTokenExchange::ReadReply(201, text);
    Require(!session.access_token.empty());
  } catch (const ApiException& e) {
    Require(e.status_code() == 502 && e.diagnostic_http_status() == 201);
  }
  return 0;
}
