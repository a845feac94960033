// Feeds arbitrary bytes to the download address check: it must never crash, and an accepted
// address must be HTTPS without user information or fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "windows/runner/client/update/download_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::client::DownloadUrlCheck check = kivovpn::client::CheckDownloadUrl({data, size});
  if (!check.accepted) return 0;
  const std::string url = kivovpn::client::DownloadUrlText(check);
  if (check.host.empty() || url.rfind("https://", 0) != 0 || url.find('#') != std::string::npos ||
      url.find('\t') != std::string::npos) {
    std::abort();
  }
  // What the transfer will request carries no user information.
  const std::string authority = url.substr(8, url.find_first_of("/?", 8) - 8);
  if (authority.find('@') != std::string::npos) {
    std::abort();
  }
  return 0;
}
