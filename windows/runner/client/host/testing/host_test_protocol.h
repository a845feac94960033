// How the desktop client's program tests drive their application module: arguments that pick a
// scenario and name the files it reports to, and the report's lines. Whatever the scenario, every
// event the window sends the module is reported as "event <name>".
#pragma once

namespace kivovpn::client::testing {

// "--scenario=<name>": "channel" calls every method of the window channel and tries closing the
// window with and without a tray, then quits; "stay" reports the tray available, closes the window
// (so it hides) and waits, reporting every change of the window's visibility, until the file
// "<report>.quit" appears, then quits; "first-frame" reports whether the window is visible a
// moment after the first frame ("--tray" reports the tray available from the entry point), then
// quits; "bench" reports the first presented frame's time ("frame-ms", steady clock) and the
// resident memory after it ("rss"), then quits; "product" asks the update channel for its
// environment ("update-environment <version> <installation_mode>"), reports the program files of
// the processes the client has started ("children <names>", "none" for none), then quits;
// "icons" reports the sizes of the window's icon ("window-icon <w>x<h> ...", smallest first), then
// quits; "open-url" asks the WireGuard channel to prepare a connection ("prepare <answer>"), probes the
// host of the "--url" address from the client's own process by TCP and UDP on the address's port
// and by UDP on 53 ("self tcp|udp|dns ok|blocked"), reports its cgroup ("self 0::<path>"), opens
// the address through the URL launcher ("launch <answer>"), then waits for "<report>.quit" and
// quits.
inline constexpr char kScenarioArgument[] = "--scenario=";
// "--report=<file>": lines appended as the scenario goes.
inline constexpr char kReportArgument[] = "--report=";
// "--screenshot=<file>": where "channel" saves a picture of the window.
inline constexpr char kScreenshotArgument[] = "--screenshot=";
inline constexpr char kTrayArgument[] = "--tray";
// "--url=<address>": what "open-url" opens.
inline constexpr char kUrlArgument[] = "--url=";

inline constexpr char kQuitFileSuffix[] = ".quit";

}  // namespace kivovpn::client::testing
