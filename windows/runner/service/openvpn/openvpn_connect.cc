// The connect: the request's checks, the identity and account, the protections and the driver,
// the profile, the previous session's stop, the new session evaluated and run on its worker, and
// the 25-second wait turned into an answer and a status code. A connect that reached the wait is
// always stopped again before it answers false.
#include <mutex>
#include <string>
#include <utility>

#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/service/network/active_expectation_slot.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/openvpn/openvpn_failed_wait.h"
#include "windows/runner/service/openvpn/openvpn_profile_text.h"
#include "windows/runner/service/openvpn/openvpn_request_checks.h"
#include "windows/runner/service/openvpn/session_wait.h"
#include "windows/runner/service/phase_marks/phase_marks.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

// The normalized PEM texts and the identity (its private key above all) go on every path out.
class ConnectSecrets {
 public:
  ConnectSecrets() = default;
  ~ConnectSecrets() {
    checked.WipeTexts();
    identity.Wipe();
  }
  // A copy would be a second set of secrets with its own lifetime, so the holder stays where it
  // was made.
  ConnectSecrets(const ConnectSecrets&) = delete;
  ConnectSecrets& operator=(const ConnectSecrets&) = delete;

  CheckedOpenVpnRequest checked;
  OpenVpnIdentity identity;
};

}  // namespace

// The mutex is held for the whole connect, the wait for the session included, so whatever else
// needs it waits that long. ConnectLocked expects it to be held already.
bool OpenVpnEngine::Connect(const OpenVpnImportRequest& request) {
  const std::lock_guard lock(mutex_);
  return ConnectLocked(request);
}

bool OpenVpnEngine::ConnectLocked(const OpenVpnImportRequest& request) {
  ++operation_counter_;
  // Set first, so that a failure which reports nothing more exact still leaves a failure code.
  status_.Set(kConnectionFailed);
  phase_marks::MarkPhase("connect");

  ConnectSecrets secrets;
  if (!CheckOpenVpnImportRequest(request, secrets.checked)) {
    status_.Set(kProfileRejected);
    return false;
  }

  const std::string caller_sid = env_.caller.GetCallerAccount();
  OpenVpnIdentitySlot slot = OpenVpnIdentitySlot::kCurrent;
  SecretBytes stored_account_id;
  // The tests run in this order and stop at the first that fails: a known caller, an identity
  // matching the request's certificate, a stored account id, and that id equal to the identity's.
  // All four give the same status, so it does not tell which one failed.
  if (caller_sid.empty() ||
      !identities_.FindOpenVpnIdentityForCertificate(secrets.checked.certificate_pem,
                                                     &secrets.identity, &slot) ||
      !env_.store.ReadValue(wireguard::kAccountIdEntry, stored_account_id) ||
      stored_account_id != secrets.identity.account_id) {
    status_.Set(kLocalIdentityFailed);
    return false;
  }

  // A mark names the phase that has just ended: the time between the marks connect and checks is
  // what the checks took.
  phase_marks::MarkPhase("checks");
  if (!env_.protection.Prepare(protection::VpnProtocol::kOpenVpn, request.settings)) {
    status_.Set(kNetworkProtectionFailed);
    return false;
  }
  phase_marks::MarkPhase("protections");
  if (!env_.ensure_dco_driver()) {
    status_.Set(env_.is_dco_restart_pending() ? kDriverRestartRequired : kAdapterFailed);
    return false;
  }
  phase_marks::MarkPhase("driver");

  SecretBytes profile =
      BuildOpenVpnProfile(request, secrets.checked, secrets.identity.private_key_pem);
  // The profile now has what it needs of these texts, so they are wiped before the long part
  // begins. The contract in the same object is still read further down and must survive this.
  secrets.checked.WipeTexts();

  // The previous session is stopped only now, so a request refused by the checks above leaves it
  // running. If the stop fails, no new session is made and the status is not set again here.
  if (!Stop()) {
    profile.clear();
    return false;
  }

  session_owner_ = caller_sid;
  diagnostics_ = snapshot::TunnelDiagnostics::Init();
  last_attempt_time_ = 0;

  // Reset first, so the old session is gone before the new one is built; assignment alone would
  // build the new one while the old still lived.
  session_.reset();
  session_ = std::make_unique<Client>(
      SessionEnvironment{env_.clock, status_, env_.protection, env_.new_tun_setup},
      request.settings);

  ovpn::ClientConfig config;
  config.content.assign(AsText(profile));
  profile.clear();
  config.dco = true;
  config.proto_version_override = 4;
  config.compression_mode = "no";
  config.socket_mark = env_.socket_mark;
  const ovpn::EvalResult evaluation = session_->EvalConfig(config);
  // No credentials are given to the session, so a profile that would ask for them is refused like
  // one that does not evaluate.
  if (evaluation.error || !evaluation.autologin) {
    platform::WipeAndClear(config.content);
    session_.reset();
    status_.Set(kProfileRejected);
    return false;
  }

  // All of this is filled in before the thread starts, so the worker finds the contract and the
  // deadline complete.
  network::CommandControl& control = *session_->command_control();
  control.contract_recorded = secrets.checked.contract.contract_recorded;
  control.expected = std::move(secrets.checked.contract.expected);
  control.expected_prefix_lengths = std::move(secrets.checked.contract.expected_prefix_lengths);
  const uint64_t start = env_.clock.NowMs();
  // An absolute time on the engine's clock, counted from the same start as connect_ms.
  control.deadline = start + kSessionDeadlineMs;
  phase_marks::MarkPhase("engine_setup");

  // The worker takes its own copy; ours is wiped when it goes.
  worker_ = std::thread([this, session = session_.get(), config]() mutable {
    // The worker holds a plain pointer to the session, so the session must not be destroyed before
    // the worker is done.
    RunWorker(*session, std::move(config));
  });

  // The wait ends at the first of these flags or when the time is up; after a timeout none of them
  // is set, and that counts as a failure.
  const SessionFlags flags = WaitForSession(
      *session_, env_.clock, kConnectWaitMs,
      [](const SessionFlags& f) { return f.connected || f.finished || f.worker_exception; });
  const uint64_t connect_ms = env_.clock.NowMs() - start;
  // An exception outweighs a connection: a session that connected and then threw goes down the
  // failure path.
  if (flags.connected && !flags.worker_exception) {
    return FinishConnected(request, caller_sid, secrets.identity, slot, connect_ms);
  }
  return FinishFailed(connect_ms, flags);
}

bool OpenVpnEngine::FinishConnected(const OpenVpnImportRequest& request,
                                    const std::string& caller_sid, const OpenVpnIdentity& identity,
                                    OpenVpnIdentitySlot slot, uint64_t connect_ms) {
  const std::shared_ptr<network::CommandControl> control = session_->command_control();
  // A pending identity is committed only after a tunnel has come up with it, so a failed connect
  // leaves it pending.
  if (slot == OpenVpnIdentitySlot::kPending &&
      !identities_.CommitPendingOpenVpnIdentity(identity)) {
    // Written before the stop, so that the line shows the attempt and not the tear-down.
    WriteAttemptSnapshot(network::CopyEngineProgress(session_->progress()), *control,
                         {.code = kLocalIdentityFailed, .connect_ms = connect_ms});
    // If the stop itself fails, its status is kept in place of the identity failure.
    if (Stop()) status_.Set(kLocalIdentityFailed);
    return false;
  }

  ForgetSavedRequest();
  saved_.request = std::make_unique<OpenVpnImportRequest>(request);
  saved_.caller_sid = caller_sid;
  saved_.account_id = identity.account_id;
  saved_.csr_pem = identity.csr_pem;
  saved_.device_id = identity.device_id;

  WriteAttemptSnapshot(network::CopyEngineProgress(session_->progress()), *control,
                       {.code = kStatusNone, .connect_ms = connect_ms, .success = true});
  session_->set_connected_time(env_.clock.NowMs());
  diagnostics_.cleanup_state = snapshot::kStateNotRequested;
  phase_marks::MarkPhase("connected");
  return true;
}

bool OpenVpnEngine::FinishFailed(uint64_t connect_ms, const SessionFlags& end) {
  const bool worker_exception = end.worker_exception;
  if (worker_exception) status_.Set(kConnectionFailed);
  // The code and the record below are copied before the stop, because tear-down can change both
  // the status and the control's values.
  const std::string code = status_.Last();
  const std::shared_ptr<network::CommandControl> control = session_->command_control();
  const FailedWaitRecord record{control->first_failure_kind.load(),
                                control->command_failure_seen.load(),
                                control->network_check_mask.load()};
  WriteAttemptSnapshot(
      network::CopyEngineProgress(session_->progress()), *control,
      {.code = code, .connect_ms = connect_ms, .worker_exception = worker_exception});
  if (!Stop()) return false;
  // The final status is worked out from what was saved before the stop, and is set only if the
  // stop succeeded.
  status_.Set(worker_exception ? kConnectionFailed : FinalStatusOfFailedWait(code, record));
  return false;
}

void OpenVpnEngine::RunWorker(Client& session, ovpn::ClientConfig config) {
  {
    // These three bind the session's progress, expectation slot and control for as long as the
    // engine runs here, and are released in reverse order.
    const network::ScopedEngineProgress progress(&session.progress());
    const network::ScopedExpectationSlot slot(&session.expectation_slot());
    const network::ScopedCommandControl control(session.command_control().get());
    bool exception = false;
    try {
      const ovpn::ConnectStatus status = session.Connect();
      const std::lock_guard lock(session.session_mutex());
      SessionFlags& flags = session.flags();
      // If the session was already marked finished, the status reported then is kept. The mapped
      // error is set before finished, under the lock, so a waiter that sees the flag also finds
      // the right code.
      if (!flags.finished && status.error)
        status_.Set(MapEngineError(status.status, status.message));
      flags.connected = false;
      flags.finished = true;
      session.session_changed().notify_all();
    } catch (...) {
      // Only noted here and published below together with worker_done. This path does not set
      // finished, which is why the connect also waits for worker_exception.
      exception = true;
    }
    {
      // Notified under the lock: once worker_done is seen, the stop may destroy the session.
      const std::lock_guard lock(session.session_mutex());
      session.flags().worker_done = true;
      session.flags().worker_exception = exception;
      session.session_changed().notify_all();
    }
    // Reached after a normal end and after an exception alike, so the worker's copy of the profile
    // is wiped either way.
    platform::WipeAndClear(config.content);
  }
}

}  // namespace kivovpn::openvpn
