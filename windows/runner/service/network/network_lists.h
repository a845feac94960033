// The network state a tunnel expects or shows, as three lists of text: addresses, routes and DNS
// servers; the contract check and the postcondition check compare two of them.
#pragma once

#include <string>
#include <vector>

namespace kivovpn::network {

struct NetworkLists {
  std::vector<std::string> addresses;    // plain address texts
  std::vector<std::string> routes;       // compared exactly as given ("0.0.0.0/1")
  std::vector<std::string> dns_servers;  // plain address texts
};

}  // namespace kivovpn::network
