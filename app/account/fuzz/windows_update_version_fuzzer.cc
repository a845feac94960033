// Fuzzes the release version and the https address readers: a version that parses prints as one
// that parses to itself, an address that parses prints as one that parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/account/https_uri.h"
#include "app/account/windows_update_models.h"
#include "app/runtime/failure.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const WindowsUpdateVersion version = WindowsUpdateVersion::Parse(text);
    const WindowsUpdateVersion again = WindowsUpdateVersion::Parse(version.ToString());
    Check(again == version && again.CompareTo(version) == 0);
    Check(version.parts()[0] <= 255 && version.parts()[1] <= 255 && version.parts()[2] <= 65535);
    Check(text.size() <= 17);
  } catch (const FormatError&) {
  }
  if (const std::optional<HttpsUri> uri = ParseHttpsUri(text)) {
    const std::optional<HttpsUri> again = ParseHttpsUri(uri->Text());
    Check(again.has_value() && *again == *uri);
    Check(!uri->host.empty() && uri->port != 0);
    Check(uri->host.find('@') == std::string::npos);
  }
  return 0;
}
