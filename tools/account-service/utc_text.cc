/*
 * Formats a time point as UTC text in whole seconds, using gmtime_r so that concurrent callers
 * share no static buffer.
 */
#include "tools/account-service/utc_text.h"

#include <ctime>

namespace kivovpn::account_service {

std::string UtcText(std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace kivovpn::account_service
