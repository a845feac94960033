// The scenarios' harness: a ConnectWorld (the real program with the driver running the
// application's own start, the real service, the peers and the local account service) and what
// each scenario reads back from the driver's lines: the exact status sequence and the messages
// of the controller's notifications, the traces in order, the notifications shown, and the
// failures that ended at a Detach.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/driver/testing/connect_world.h"

namespace kivovpn::app::scenarios {

using driver::Json;
using driver::testing::ConnectWorld;
using driver::testing::ConnectWorldOptions;
using driver::testing::DriverClient;

// One trace event of the driver: its area, its name and, when given, its code.
struct TraceStep {
  std::string area;
  std::string name;
  std::optional<std::string> code = std::nullopt;
};

// What one run of the program reported, from a given event on.
class ScenarioRecord {
 public:
  explicit ScenarioRecord(std::vector<Json> events) : events_(std::move(events)) {}

  // The status at each controller notification, repeats folded: the sequence the screens and
  // the tray saw.
  std::vector<std::string> Statuses() const;
  // The controller's message at each notification, repeats folded (null while none).
  std::vector<Json> Messages() const;
  // The notifications shown, by their event's trace code, in order.
  std::vector<std::string> Notifications() const;
  // The areas whose failure ended at a Detach ("detached_failed").
  std::vector<std::string> DetachFailures() const;
  // Whether `steps` occur in this order among the traces (others may come between).
  ::testing::AssertionResult HasTraces(const std::vector<TraceStep>& steps) const;
  // Every trace, one "area/name[/code]" per entry, for a failure's message.
  std::string TraceList() const;

 private:
  static bool IsTrace(const Json& event);

  std::vector<Json> events_;
};

class Scenario {
 public:
  Scenario() = default;
  // The run of the last program is checked: no failure ended at a Detach.
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Call through ASSERT_NO_FATAL_FAILURE, then stop when the test was skipped (no lab here). The
  // program draws on the test's X server, where trayer is the notification area, and the build
  // waits until the tray is there, so that every notification shows.
  void Build(ConnectWorldOptions options = {});

  ConnectWorld& world() { return world_; }
  DriverClient& client() { return world_.client(); }
  // A driver command expected to succeed; its result.
  Json Call(const std::string& command, Json arguments = Json::object(),
            std::chrono::milliseconds deadline = driver::DriverPeer::kDefaultDeadline);
  Json State() { return Call("controller.state"); }
  // Reads the state at every controller notification until `done` holds; the last state read
  // (which fails the test when `done` never held).
  Json WaitForState(const std::function<bool(const Json&)>& done,
                    std::chrono::milliseconds deadline, const char* what);
  // The mark of "from here on" in the running program's events.
  size_t Mark();
  // What the running program reported from `from` on.
  ScenarioRecord Record(size_t from = 0);
  // Checks the running program's run, then restarts it (ConnectWorld::RestartClient) and waits
  // for its tray.
  bool RestartClient(const std::function<void()>& between = {});
  // Checks the running program's run, then lets it quit (ConnectWorld::EndClient).
  void Quit();

 private:
  void CheckRun();
  void WaitForTray();

  // Before the world: the notification area outlives the program.
  QProcess trayer_;
  ConnectWorld world_;
};

// Field equality on a state, for WaitForState.
std::function<bool(const Json&)> StateHas(const char* field, Json value);

}  // namespace kivovpn::app::scenarios
