// A failed step of the NRPT rule store or of the DNS policy apply, as the actions report it.
#pragma once

#include <optional>
#include <string>

namespace kivovpn::network {

struct NrptFailure {
  std::string message;
};

// Empty on success.
using NrptStatus = std::optional<NrptFailure>;

}  // namespace kivovpn::network
