// What the engine's Qt tests (and the host's) need: the one QApplication of the test process on
// the X server the test runs under, and a real event loop run until something happened.
#pragma once

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <functional>

namespace kivovpn::engine::testing {

// Long enough for anything a test waits for on the event loop; a pass takes milliseconds.
inline constexpr std::chrono::seconds kEventWait{10};

// The process's QApplication on the xcb platform, made on first use. Without an X server (DISPLAY
// unset: xvfb-run missing) it reports the missing prerequisite and answers null; call it as
// `if (!RequireTestApplication()) return;`. From then on any QML warning fails the running test.
QApplication* RequireTestApplication();

// Whether a message comes from the QML engine or from the items it made (the platform's own
// notes do not).
bool IsQmlMessage(const QMessageLogContext& context, const QString& message);

// Runs the event loop until `done` holds (checked after every turn) or `timeout` passed; true
// when it held.
bool RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Lets the event loop run for `duration`: for checking that something does not happen.
void RunEventLoopFor(std::chrono::milliseconds duration);

// The test application module and the library without an entry point, as built.
std::filesystem::path TestAppModulePath();
std::filesystem::path NoEntryModulePath();

}  // namespace kivovpn::engine::testing
