/*
 * Runs the program through its driver peer and turns the events the peer collects into the
 * sequences a test compares. Build brings up the world, then trayer, then waits for the tray, and
 * must come before any call to the client. Commands and state reads go through Call while events
 * pile up in the peer's list, where Mark gives a position and Record copies what follows it.
 * CheckRun reads that same list, so it comes before the client is ended or restarted.
 */
#include "app/core/tests/scenarios/scenario.h"

#include <utility>

namespace kivovpn::app::scenarios {
namespace {

using namespace std::chrono_literals;

// How the tray traces a notification it showed: the event's name is the code.
constexpr char kNotificationArea[] = "tray";
constexpr char kNotificationName[] = "notification";
// The plug-in polls for a notification area every 2 s, and trayer takes a moment to claim it.
constexpr std::chrono::seconds kTrayWait{15};
constexpr char kDetachFailure[] = "detached_failed";

bool IsEvent(const Json& event, const char* kind) { return event.value("event", "") == kind; }

// Only neighbours are compared, so a value that returns later is kept: connected, connected,
// blocked, connected gives connected, blocked, connected.
template <typename T>
void PushFolded(std::vector<T>& sequence, T value) {
  if (sequence.empty() || sequence.back() != value) sequence.push_back(std::move(value));
}

}  // namespace

std::vector<std::string> ScenarioRecord::Statuses() const {
  std::vector<std::string> statuses;
  for (const Json& event : events_) {
    if (IsEvent(event, "changed")) PushFolded(statuses, event.value("status", std::string("?")));
  }
  return statuses;
}

std::vector<Json> ScenarioRecord::Messages() const {
  std::vector<Json> messages;
  for (const Json& event : events_) {
    if (IsEvent(event, "changed")) PushFolded(messages, event.value("message", Json()));
  }
  return messages;
}

std::vector<std::string> ScenarioRecord::Notifications() const {
  std::vector<std::string> shown;
  for (const Json& event : events_) {
    if (driver::testing::IsTrace(event, kNotificationArea, kNotificationName)) {
      const Json code = event.value("code", Json());
      // A code that is no string still takes its place as "?", so the count and order of
      // notifications hold.
      shown.push_back(code.is_string() ? code.get<std::string>() : "?");
    }
  }
  return shown;
}

std::vector<std::string> ScenarioRecord::DetachFailures() const {
  std::vector<std::string> areas;
  for (const Json& event : events_) {
    if (IsEvent(event, "trace") && event.value("name", "") == kDetachFailure) {
      // dump() prints a code of whatever type, a missing one as null.
      areas.push_back(event.value("area", "") + " " + event.value("code", Json()).dump());
    }
  }
  return areas;
}

::testing::AssertionResult ScenarioRecord::HasTraces(const std::vector<TraceStep>& steps) const {
  // One pass, in which an event meets at most one step. For the steps scheduled, started,
  // scheduled, the traces scheduled, started, finished, scheduled move next to 1, 2, 2 and 3. No
  // steps at all succeed.
  size_t next = 0;
  for (const Json& event : events_) {
    if (next == steps.size()) break;
    const TraceStep& step = steps[next];
    if (!driver::testing::IsTrace(event, step.area.c_str(), step.name.c_str())) continue;
    // A step without a code takes any event of its area and name.
    if (step.code && event.value("code", Json()) != *step.code) continue;
    ++next;
  }
  if (next == steps.size()) return ::testing::AssertionSuccess();
  const TraceStep& missing = steps[next];
  return ::testing::AssertionFailure()
         << "trace " << next << " (" << missing.area << "/" << missing.name << "/"
         << missing.code.value_or("*") << ") missing in order; traces: " << TraceList();
}

std::string ScenarioRecord::TraceList() const {
  std::string list;
  for (const Json& event : events_) {
    if (!IsTrace(event)) continue;
    list += event.value("area", "") + "/" + event.value("name", "");
    const Json code = event.value("code", Json());
    if (code.is_string()) list += "/" + code.get<std::string>();
    list += " ";
  }
  return list;
}

bool ScenarioRecord::IsTrace(const Json& event) { return IsEvent(event, "trace"); }

Scenario::~Scenario() {
  if (world_.built()) CheckRun();
  // The program first, while the notification area is still there.
  world_.EndClient();
  if (trayer_.state() != QProcess::NotRunning) {
    trayer_.kill();
    trayer_.waitForFinished(5000);
  }
}

void Scenario::Build(ConnectWorldOptions options) {
  options.display = driver::testing::ClientDisplay::kXServer;
  ASSERT_NO_FATAL_FAILURE(world_.Build(KIVOVPN_APP_DRIVER, {}, options));
  // A skipped build is no fatal failure and passes the line above, so it has to be caught here.
  if (!world_.built()) return;
  // The driver's peer made this process's application: trayer starts under it.
  trayer_.setProgram(QStringLiteral("trayer"));
  trayer_.setArguments({QStringLiteral("--edge"), QStringLiteral("top"),
                        QStringLiteral("--SetDockType"), QStringLiteral("true")});
  trayer_.start();
  ASSERT_TRUE(trayer_.waitForStarted(5000)) << "trayer does not start";
  ASSERT_NO_FATAL_FAILURE(WaitForTray());
}

// A failed ASSERT leaves only this method, so callers look for the fatal failure themselves.
void Scenario::WaitForTray() {
  const std::optional<size_t> available = client().peer->WaitForEvent(
      [](const Json& event) {
        return driver::testing::IsTrace(event, kNotificationArea, "available");
      },
      kTrayWait);
  ASSERT_TRUE(available) << "no notification area; traces: " << Record().TraceList();
}

Json Scenario::Call(const std::string& command, Json arguments,
                    std::chrono::milliseconds deadline) {
  std::string failure;
  std::optional<Json> result =
      client().peer->Call(command, std::move(arguments), failure, deadline);
  // A failed command fails the test without stopping it, and the caller goes on with a null Json.
  EXPECT_TRUE(result) << command << ": " << failure;
  return result ? *result : Json();
}

Json Scenario::WaitForState(const std::function<bool(const Json&)>& done,
                            std::chrono::milliseconds deadline, const char* what) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  Json state = State();
  // A state that already fits returns at once. The deadline is looked at between rounds, so a wait
  // may run over it by one round.
  while (!done(state) && std::chrono::steady_clock::now() < until) {
    const size_t from = client().peer->events().size();
    // A notification, or a look again after a while (a change may come without one).
    client().peer->WaitForEvent([](const Json& event) { return IsEvent(event, "changed"); }, 500ms,
                                from);
    state = State();
  }
  EXPECT_TRUE(done(state)) << "never " << what << ": " << state.dump();
  return state;
}

// With 40 events so far the mark is 40, and Record(40) begins with the 41st.
size_t Scenario::Mark() { return world_.built() ? world_.client().peer->events().size() : 0; }

ScenarioRecord Scenario::Record(size_t from) {
  const std::vector<Json>& events = world_.client().peer->events();
  // A copy, so later events don't change the record; from must not exceed the number of events.
  return ScenarioRecord(
      std::vector<Json>(events.begin() + static_cast<ptrdiff_t>(from), events.end()));
}

bool Scenario::RestartClient(const std::function<void()>& between) {
  CheckRun();
  if (!world_.RestartClient(between)) return false;
  WaitForTray();
  // True only if the test has had no fatal failure so far, an earlier one included.
  return !::testing::Test::HasFatalFailure();
}

void Scenario::Quit() {
  CheckRun();
  world_.EndClient();
}

void Scenario::CheckRun() {
  EXPECT_EQ(Record().DetachFailures(), std::vector<std::string>{})
      << "failures ended at a Detach; traces: " << Record().TraceList();
}

std::function<bool(const Json&)> StateHas(const char* field, Json value) {
  // Both values are owned by the returned function, which outlives this call. A missing field
  // compares as null, so it doesn't equal false.
  return [field = std::string(field), value = std::move(value)](const Json& state) {
    return state.value(field, Json()) == value;
  };
}

}  // namespace kivovpn::app::scenarios
