// Times on the account service's wire: "YYYY-MM-DDTHH:MM:SSZ".
#pragma once

#include <chrono>
#include <string>

namespace kivovpn::account_service {

std::string UtcText(std::chrono::system_clock::time_point at);

}  // namespace kivovpn::account_service
