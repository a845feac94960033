// The local account service in-process on 127.0.0.1 for the account client's tests: a folder of
// the running test's own, the service started with its authority written there as the only root,
// and the client settings that reach it by name or as the built-in origin.
#pragma once

#include <filesystem>

#include "app/account/api_client.h"
#include "tools/account-service/account_service.h"
#include "tools/account-service/provisioner.h"

namespace kivovpn::app::testing {

class LocalServiceForClient {
 public:
  // The folder is made now; the service waits for Start so the test can fill its state first.
  LocalServiceForClient();
  // Stops the service and removes the folder.
  ~LocalServiceForClient();
  LocalServiceForClient(const LocalServiceForClient&) = delete;
  LocalServiceForClient& operator=(const LocalServiceForClient&) = delete;

  account_service::AccountService& service() { return service_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path ca_bundle() const { return folder_ / "roots.pem"; }

  // Starts the service and writes its authority to ca_bundle().
  void Start();

  // "https://localhost:<port>", the built-in origin being another: the direct connector.
  ApiClientSettings ByName() const;
  // "https://api.kivo.test:<port>" as the built-in origin: the resolved connection, whose
  // addresses the desktop client's resolver gives.
  ApiClientSettings AsBuiltIn() const;

 private:
  account_service::SyntheticProvisioner provisioner_;
  account_service::AccountService service_{provisioner_, account_service::AccountServiceOptions{}};
  std::filesystem::path folder_;
};

}  // namespace kivovpn::app::testing
