// kivovpn-account-service: the local account service for a demonstration on this machine. Prints
// its authority (for the client's trust) and a demo account, then one redacted line per request
// until interrupted.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/account-service/account_service.h"

namespace {

using kivovpn::account_service::AccountSeed;
using kivovpn::account_service::AccountService;
using kivovpn::account_service::AccountServiceOptions;
using kivovpn::account_service::LocationSeed;
using kivovpn::account_service::LoggedRequest;
using kivovpn::account_service::PortalDecision;
using kivovpn::account_service::SyntheticProvisioner;

int Usage() {
  std::cerr << "usage: kivovpn-account-service [--port N (0: any free port)] [--ca-out FILE]"
               " [--portal ask|allow|deny]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  AccountServiceOptions options;
  options.port = 8443;
  std::string ca_out;
  // The demo's portal asks the person at the browser.
  PortalDecision portal = PortalDecision::kAsk;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
      if (options.port < 0 || options.port > 65535) return Usage();
    } else if (argument == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (argument == "--portal" && i + 1 < argc) {
      const std::string decision = argv[++i];
      if (decision == "ask") {
        portal = PortalDecision::kAsk;
      } else if (decision == "allow") {
        portal = PortalDecision::kAllow;
      } else if (decision == "deny") {
        portal = PortalDecision::kDeny;
      } else {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  options.on_request = [](const LoggedRequest& request) {
    std::cout << request.RedactedLine() << std::endl;
  };

  // Signals are taken by sigwait below, so the serving threads start with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SyntheticProvisioner provisioner;
  AccountService service(provisioner, std::move(options));
  AccountSeed demo;
  demo.email = "demo@kivo.test";
  demo.password = "demo-password";
  demo.first_name = "Demo";
  service.State().AddAccount(demo);
  service.State().SetPortal(demo.email, portal);
  service.State().AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
  service.State().AddLocation({"de-fra",
                               "Frankfurt",
                               "DE",
                               "Germany - Frankfurt",
                               {"wireguard", "openvpn"},
                               /*ipv6=*/false});
  service.State().AddLocation(
      {"nl-ams", "Amsterdam", "NL", "Netherlands - Amsterdam", {"wireguard"}});
  try {
    service.Start();
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  if (!ca_out.empty()) std::ofstream(ca_out) << service.AuthorityPem();
  std::cout << "account service on https://127.0.0.1:" << service.Port()
            << " (certificate for api.kivo.test, localhost, 127.0.0.1)\n"
            << "desktop sign-in page: https://127.0.0.1:" << service.Port()
            << "/desktop/connect (signed in as the demo account)\n"
            << "authority:\n"
            << service.AuthorityPem() << "demo account: " << demo.email << " / " << demo.password
            << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  service.Stop();
  return 0;
}
