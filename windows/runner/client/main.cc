// kivovpn_windows: the desktop client program.
#include <QApplication>
#include <QMessageBox>

#include "windows/runner/client/host/command_line_arguments.h"
#include "windows/runner/client/host/instance_identity.h"
#include "windows/runner/client/host/run_client.h"
#include "windows/runner/client/product/product_seams.h"
#include "windows/runner/client/window/launch_at_startup.h"
#include "windows/runner/client/window/power_notifier.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/os_info.h"

int main(int argc, char** argv) {
  using namespace kivovpn;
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
    QMessageBox::critical(nullptr, QStringLiteral("KivoVPN"),
                          QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
  };
  run.data_folder = platform::SiblingPath("data").value_or(std::filesystem::path());
  run.arguments = std::move(arguments);
  run.make_environment = [&os, &product] {
    client::HostEnvironment environment;
    environment.seams = product.Build();
    environment.os = &os;
    environment.autostart_folder = client::UserAutostartFolder();
    environment.startup_command_line = client::StartupCommandLine(platform::TryGetModulePath());
    environment.power = client::CreateLogindPowerNotifier();
    return environment;
  };
  platform::ExitProcessWithCode(client::RunClient(run));
}
