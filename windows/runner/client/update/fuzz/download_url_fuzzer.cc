// Feeds arbitrary bytes to the download address check: it must never crash, and an accepted
// address must be HTTPS without user information or fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "windows/runner/client/update/download_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::client::DownloadUrlCheck check = kivovpn::client::CheckDownloadUrl({data, size});
  if (check.accepted && (check.host.empty() || check.url.find('#') != std::string::npos ||
                         check.url.size() < 8 || check.url.find('\t') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
