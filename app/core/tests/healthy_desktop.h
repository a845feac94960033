// The desktop client's side of every channel the controller uses, answering as the real client
// does when all is well: the store keeps what is written, a tunnel comes up on its connect and
// says so until it is taken down, the identities, the device name, the environment and the
// browser answer. Once the first tunnel has been up for a few questions it drops (its protection
// kept), so the health probe's loss and the automatic reconnect run. A channel can be made to
// fail from a given call on, from its first call or part-way through.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {

class HealthyDesktop {
 public:
  // How many times the first tunnel says it is up before it drops.
  static constexpr int kUpAnswersBeforeLoss = 4;

  // Scripts every end of `rig` and `url_launcher`; all outlive the desktop.
  HealthyDesktop(ControllerTestRig& rig, ScriptedChannelEnd& url_launcher);
  HealthyDesktop(const HealthyDesktop&) = delete;
  HealthyDesktop& operator=(const HealthyDesktop&) = delete;

  // Every call on `end` after its first `good_answers` answers `failure`. A held (late) call still
  // does what the healthy client would have done, whose answer ReleaseHeld gives.
  void FailFrom(ScriptedChannelEnd& end, ScriptedAnswer failure, size_t good_answers);

  // Answers every held call, oldest first, as the healthy client would have.
  void ReleaseHeld();

  std::vector<ScriptedChannelEnd*> ends() const;
  // The isConnected questions the controller's health probe asked.
  int health_questions() const { return health_questions_; }
  // The tunnel drop was played.
  bool tunnel_dropped() const { return dropped_; }

 private:
  struct Tunnel {
    bool connected = false;
    // The protections in force, the kill switch among them or not.
    bool protection = false;
    bool kill_switch = false;
    // The runtime holds the configuration of the last connect, for a reconnect.
    bool configured = false;
  };
  struct Failing {
    ScriptedAnswer failure;
    size_t good_answers = 0;
  };
  struct EndState {
    size_t calls = 0;
    std::optional<Failing> failing;
    // The healthy answers of the calls held so far, in arrival order.
    std::deque<ScriptedAnswer> held;
  };

  // Scripts `methods` (and every other method) of `end` through Respond.
  void Handle(ScriptedChannelEnd& end, std::vector<std::string> methods);
  ScriptedAnswer Respond(ScriptedChannelEnd& end, const std::string& method,
                         const codec::TypedValue& arguments);
  ScriptedAnswer Healthy(ScriptedChannelEnd& end, const std::string& method,
                         const codec::TypedValue& arguments);
  ScriptedAnswer TunnelAnswer(Tunnel& tunnel, const std::string& method,
                              const codec::TypedValue& arguments);

  ControllerTestRig& rig_;
  ScriptedChannelEnd& url_launcher_;
  std::map<const ScriptedChannelEnd*, EndState> states_;
  Tunnel wireguard_;
  Tunnel openvpn_;
  std::map<std::string, std::string> stored_;
  bool launch_at_startup_ = false;
  int up_answers_ = 0;
  bool dropped_ = false;
  int health_questions_ = 0;
};

}  // namespace kivovpn::app::testing
