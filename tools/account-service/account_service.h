// The local account service: the account operations over HTTPS on a loopback port, with the
// faults a test asks for and a log of what arrived. Runs its own threads from Start to Stop; a
// test talks to it through a real TLS client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/account-service/account_state.h"
#include "tools/account-service/profile_signer.h"
#include "tools/account-service/provisioner.h"
#include "tools/account-service/request_log.h"
#include "tools/account-service/route_faults.h"
#include "tools/test_pki/test_chain_pki.h"

namespace kivovpn::account_service {

// The key and the chain (leaf first) the service presents.
struct ServerIdentity {
  test_pki::UniqueKey key;
  std::vector<test_pki::UniqueX509> chain;
};

struct AccountServiceOptions {
  std::string bind_address = "127.0.0.1";
  int port = 0;  // 0: any free port
  // When none, a fresh authority issues a certificate for api.kivo.test, localhost and 127.0.0.1.
  std::optional<ServerIdentity> identity;
  AccountState::Now now = [] { return std::chrono::system_clock::now(); };
  // Called on the serving thread for every request, after its reply is chosen.
  std::function<void(const LoggedRequest&)> on_request;
};

class AccountService {
 public:
  AccountService(Provisioner& provisioner, AccountServiceOptions options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Throws std::runtime_error when the port cannot be bound.
  void Start();
  // Releases every held or stalled reply, then ends the serving threads. Idempotent.
  void Stop();
  // Lets every reply held until released go on; later ones are held again.
  void ReleaseHeld();
  // The replies waiting for ReleaseHeld now.
  int HeldReplies() const;

  int Port() const { return port_; }
  // The authority of the default certificate (empty with a chosen identity).
  const std::string& AuthorityPem() const { return authority_pem_; }
  // The authority that signs OpenVPN client certificates.
  const std::string& ProfileAuthorityPem() const { return signer_.AuthorityPem(); }
  AccountState& State() { return state_; }
  RouteFaults& Faults() { return faults_; }
  RequestLog& Log() { return log_; }

 private:
  struct Http;

  // Waits until `deadline` or until Stop; true when stopping.
  bool HoldUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until ReleaseHeld or Stop; true when stopping.
  bool HoldUntilReleased();

  AccountServiceOptions options_;
  std::string authority_pem_;
  ServerIdentity identity_;
  ProfileSigner signer_;
  AccountState state_;
  RouteFaults faults_;
  RequestLog log_;
  std::unique_ptr<Http> http_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex hold_mutex_;
  std::condition_variable hold_;
  bool stopping_ = false;
  int held_ = 0;
  // Raised by each ReleaseHeld: a held reply goes on once it changed.
  uint64_t releases_ = 0;
};

}  // namespace kivovpn::account_service
