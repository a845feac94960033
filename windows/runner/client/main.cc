// kivovpn_windows: the desktop client program.
#include <QApplication>
#include <QMessageBox>
#include <cstdlib>

#include "windows/runner/client/host/command_line_arguments.h"
#include "windows/runner/client/host/instance_identity.h"
#include "windows/runner/client/host/process_shield.h"
#include "windows/runner/client/host/run_client.h"
#include "windows/runner/client/product/product_seams.h"
#include "windows/runner/client/window/launch_at_startup.h"
#include "windows/runner/client/window/power_notifier.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/os_info.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/program_launcher.h"

int main(int argc, char** argv) {
  using namespace kivovpn;
  // Before anything else: before its launcher is forked (which keeps it), before Qt reads its
  // environment and long before the service lets its sockets through the kill switch.
  client::ShieldClientProcess();
  // Forked first, while the process has one thread and still sits in its account's own cgroup:
  // the service later moves this process alone into the client's group, and whatever it opens
  // (the browser) starts from the launcher, outside the kill switch's permit. Without a launcher
  // nothing is opened.
  uint32_t launcher_error = platform::kErrorSuccess;
  std::unique_ptr<platform::ProgramLauncher> launcher =
      platform::ProgramLauncher::Start(launcher_error);
  // Read before Qt takes its own options out of the list.
  std::vector<std::string> arguments = client::ReadCommandLineArguments(argc, argv);
  QApplication application(argc, argv);

  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const platform::MachineOsInfo os(paths);
  // Outlives the window and the broker's shutdown after the event loop.
  client::ProductSeams product(paths, platform::SystemClock(), platform::SystemSleeper(), os);
  client::ClientRun run;
  run.paths = &paths;
  run.clock = &platform::SystemClock();
  run.sleeper = &platform::SystemSleeper();
  run.identity = [&paths] { return client::InstanceIdentity::OfThisProgram(paths); };
  run.show_error = [](std::string_view message) {
    QMessageBox::critical(
        nullptr, QStringLiteral("KivoVPN"),
        QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
  };
  run.data_folder = platform::SiblingPath("data").value_or(std::filesystem::path());
  run.arguments = std::move(arguments);
  run.make_environment = [&os, &product, &launcher] {
    client::HostEnvironment environment;
    environment.seams = product.Build();
    environment.os = &os;
    environment.autostart_folder = client::UserAutostartFolder();
    environment.startup_command_line = client::StartupCommandLine(platform::TryGetModulePath());
    environment.power = client::CreateLogindPowerNotifier();
    if (const char* probe = std::getenv(client::kUiProbeVariable)) {
      environment.ui_probe_socket = probe;
    }
    environment.launch_program = [&launcher](const std::vector<std::string>& argv) {
      uint32_t pid = 0;
      return launcher && launcher->Launch(argv, pid) == platform::kErrorSuccess;
    };
    return environment;
  };
  const uint32_t code = client::RunClient(run);
  launcher.reset();
  platform::ExitProcessWithCode(code);
}
