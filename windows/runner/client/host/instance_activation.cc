/*
 * Lets a further start of the client bring forward the window of the instance already running,
 * over a socket in the session folder. The new process calls ActivateExistingInstance, which
 * repeats RequestActivation: connect, check the peer's program, send one byte and wait for one
 * back. The running instance holds an ActivationListener, whose thread accepts clients in Serve
 * and in Answer turns a request into a message posted to the window.
 */
#include "windows/runner/client/host/instance_activation.h"

#include <array>
#include <system_error>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process_injection.h"
#include "windows/runner/platform/ipc/session_objects.h"

namespace kivovpn::client {
namespace {

constexpr uint8_t kActivateRequest = 'A';
constexpr uint8_t kActivatedAnswer = 'K';

}  // namespace

bool RequestActivation(const platform::UniqueHandle& session_folder,
                       const InstanceIdentity& identity, const platform::Clock& clock) {
  platform::UniqueHandle socket;
  if (platform::ConnectSessionSocket(session_folder, kActivationSocketName, socket) !=
      platform::kErrorSuccess) {
    return false;
  }
  // Judged before a byte is sent: the listener must run this client's program.
  const auto peer = platform::OpenSocketPeer(socket);
  if (!peer) return false;
  // A first instance shows its program to root alone (ShieldClientProcess): another process of
  // the account is taken as it, as the image never kept such a process out (it may start this
  // very program itself).
  const auto image = peer->ImagePath();
  if (image ? !identity.Matches(*image) : !platform::IsShieldedProcessOfCaller(*peer)) {
    return false;
  }

  platform::PipeConnection connection(std::move(socket), clock);
  // One deadline covers both the write and the read, so a slow write leaves less time for the
  // answer.
  const uint64_t deadline = clock.NowMs() + kActivationExchangeMs;
  std::array<uint8_t, 1> byte{kActivateRequest};
  if (connection.Write(byte, {}, deadline) != platform::kErrorSuccess ||
      connection.Read(byte, {}, deadline) != platform::kErrorSuccess) {
    return false;
  }
  return byte[0] == kActivatedAnswer;
}

bool ActivateExistingInstance(const platform::UniqueHandle& session_folder,
                              const InstanceIdentity& identity, const platform::Clock& clock,
                              platform::Sleeper& sleeper) {
  for (int attempt = 1; attempt <= kActivationAttempts; ++attempt) {
    if (RequestActivation(session_folder, identity, clock)) return true;
    // The pause falls only between attempts: three attempts would sleep twice, and the last
    // failure returns at once.
    if (attempt < kActivationAttempts) sleeper.SleepMs(kActivationRetryMs);
  }
  return false;
}

std::unique_ptr<ActivationListener> ActivationListener::Start(
    const platform::UniqueHandle& session_folder, std::shared_ptr<WindowMessageTarget> target,
    const platform::Clock& clock, uint32_t& error) {
  platform::UniqueHandle listener;
  error = platform::ListenSessionSocket(session_folder, kActivationSocketName, listener);
  if (error != platform::kErrorSuccess) return nullptr;
  auto stop = platform::ManualResetEvent::Create();
  if (!stop) {
    error = platform::GetLastError();
    return nullptr;
  }
  std::unique_ptr<ActivationListener> started(
      new ActivationListener(std::move(listener), std::move(target), clock, std::move(stop)));
  try {
    // The thread gets a bare pointer, which holds because the object stays on the heap and its
    // destructor joins the thread.
    started->thread_ = std::thread(&ActivationListener::Serve, started.get());
  } catch (const std::system_error&) {
    error = platform::kErrorNotEnoughMemory;
    return nullptr;
  }
  return started;
}

ActivationListener::~ActivationListener() {
  // Not joinable when Start failed to make the thread. Otherwise the event is set before the join,
  // since Serve waits without a time limit; Answer passes the same event to its read and write.
  if (thread_.joinable()) {
    stop_->Set();
    thread_.join();
  }
}

void ActivationListener::Serve() {
  // The stop event must stay first: Serve takes index 0 as the order to end.
  const platform::WaitHandle handles[] = {stop_->Handle(), platform::WaitHandle{listener_.Get()}};
  for (;;) {
    const platform::WaitResult woken = platform::WaitForAny(handles, platform::kInfinite);
    if (woken.kind != platform::WaitResult::Kind::kSignaled || woken.index == 0) return;
    platform::UniqueHandle client;
    // One wake can stand for several waiting clients, so they are accepted until none is left and
    // answered one after another.
    while (platform::AcceptSessionSocket(listener_, client) == platform::kErrorSuccess) {
      Answer(std::move(client));
    }
  }
}

void ActivationListener::Answer(platform::UniqueHandle client) {
  platform::PipeConnection connection(std::move(client), clock_);
  const uint64_t deadline = clock_.NowMs() + kActivationExchangeMs;
  std::array<uint8_t, 1> byte{};
  // The order matters: only a valid request is posted, and only a successful post is answered.
  // Otherwise the client gets no answer byte, and its RequestActivation returns false.
  if (connection.Read(byte, stop_->Handle(), deadline) != platform::kErrorSuccess ||
      byte[0] != kActivateRequest || !target_->Post(kActivateInstanceMessage)) {
    return;
  }
  byte[0] = kActivatedAnswer;
  connection.Write(byte, stop_->Handle(), deadline);
}

}  // namespace kivovpn::client
