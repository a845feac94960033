/*
 * For every expected address, scans the interface's rows, folds the matching ones into flags and
 * adds each flag to its counter once, so several rows for one address never count twice.
 */
#include "windows/runner/service/network/address_state_summary.h"

namespace kivovpn::network {

AddressStateSummary SummarizeAddressStates(
    const std::vector<platform::IpAddress>& expected, uint32_t interface_index,
    const std::vector<platform::UnicastAddress>& rows,
    const std::optional<std::vector<uint32_t>>& prefix_lengths) {
  AddressStateSummary summary;
  summary.expected = static_cast<uint32_t>(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    bool present = false, usable = false, bad = false, tentative = false, duplicate = false;
    for (const auto& row : rows) {
      if (row.interface_index != interface_index || row.address.address != expected[i]) continue;
      present = true;
      // Lengths pair with addresses by position, and the size test must come first to keep index i
      // in range. A row that fails here still counts as present, but its duplicate-check state is
      // not looked at.
      if (prefix_lengths && (prefix_lengths->size() != expected.size() ||
                             row.address.length != (*prefix_lengths)[i])) {
        bad = true;
        continue;
      }
      switch (row.dad_state) {
        case platform::DadState::kTentative:
          tentative = true;
          usable = true;
          break;
        case platform::DadState::kPreferred:
          usable = true;
          break;
        case platform::DadState::kDuplicate:
          duplicate = true;
          bad = true;
          break;
        default:
          bad = true;
      }
    }
    summary.present += present;
    // One bad row outweighs the good ones: an address with a preferred and a duplicate row adds 1
    // to present and duplicate, 0 to usable.
    summary.usable += usable && !bad;
    summary.tentative += tentative;
    summary.duplicate += duplicate;
  }
  return summary;
}

}  // namespace kivovpn::network
